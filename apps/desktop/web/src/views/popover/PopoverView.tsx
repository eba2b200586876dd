import type { JSX } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { AppState, ContactView, DeviceView, Knock, TransferView } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { ContextMenu, type MenuItem } from '../../components/ContextMenu';
import { IconButton } from '../../components/IconButton';
import { CloseIcon, SearchIcon } from '../../components/icons';
import { KnockBanner, UpdateBanner } from './Banners';
import { derivePopover, knockSender, normalQuery, transferTarget } from './derive';
import { contactMenu, deviceMenu, invitationMenu } from './menus';
import { PeopleList } from './PeopleList';
import { PopoverHeader } from './PopoverHeader';
import { SignInPanel } from './SignInPanel';
import { TransferStrip } from './TransferStrip';
import { useRunAction } from './useRunAction';

interface Props {
  state: AppState;
  knock: Knock | null;
  onDismissKnock(): void;
  notify: Notify;
}

export function PopoverView({ state, knock, onDismissKnock, notify }: Props) {
  return (
    <div class="popover">
      <div class="popover-nub" />
      <div class="popover-panel">
        <PopoverHeader state={state} />
        {state.logged_in ? (
          <SignedIn state={state} knock={knock} onDismissKnock={onDismissKnock} notify={notify} />
        ) : (
          <SignInPanel state={state} notify={notify} />
        )}
      </div>
    </div>
  );
}

interface OpenMenu {
  x: number;
  y: number;
  key: string;
  items: MenuItem[];
}

function SignedIn({ state, knock, onDismissKnock, notify }: Props) {
  const api = useApi();
  const [query, setQuery] = useState('');
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [lastInvited, setLastInvited] = useState<string | null>(null);
  const { busy, runAction } = useRunAction(notify);
  const search = useRef<HTMLInputElement>(null);

  const q = normalQuery(query);
  const lists = derivePopover(state, q);
  const ignore = () => undefined;
  const ctx = { api, notify, runAction };

  useEffect(() => {
    search.current?.focus();
    return api.onPopoverShown(() => {
      setQuery('');
      setMenu(null);
      search.current?.focus();
    });
  }, [api]);

  const closeMenu = useCallback(() => setMenu(null), []);
  const openDevice = (d: DeviceView) => void api.openTarget(`device:${d.id}`, d.name).catch(ignore);
  const openContact = (c: ContactView) => void api.openTarget(`contact:${c.user.id}`, c.user.name).catch(ignore);
  const openTransfer = (t: TransferView) => {
    const { key, title } = transferTarget(state, t);
    void api.openTarget(key, title).catch(ignore);
  };

  const invite = () => {
    const email = q;
    void runAction(
      'invite',
      async () => {
        await api.contactRequest(email, null);
        setLastInvited(email);
        setQuery('');
      },
      `Request sent to ${email}`,
    );
  };

  const onMenu = (key: string, e: JSX.TargetedMouseEvent<HTMLElement>) => {
    e.preventDefault();
    const [kind, id] = [key.slice(0, key.indexOf(':')), key.slice(key.indexOf(':') + 1)];
    let items: MenuItem[] = [];
    if (kind === 'device') {
      const d = state.own_devices.find((x) => x.id === id);
      if (d) items = deviceMenu(d, () => openDevice(d), ctx);
    } else if (kind === 'contact') {
      const c = state.contacts.find((x) => x.user.id === id);
      if (c) items = contactMenu(c, () => openContact(c), ctx);
    } else {
      const c = state.requests_out.find((x) => x.user.id === id);
      if (c) items = invitationMenu(c, ctx);
    }
    setMenu({ x: e.clientX, y: e.clientY, key, items });
  };

  const onSearchKey = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    if (lists.inviteCandidate) {
      if (busy !== 'invite') invite();
    } else if (lists.contacts.length > 0) openContact(lists.contacts[0]);
    else if (lists.devices.length > 0) openDevice(lists.devices[0]);
  };

  return (
    <>
      <div class="search">
        <SearchIcon size={15} />
        <input
          ref={search}
          type="text"
          placeholder="Name or Email"
          aria-label="Search people or enter an email"
          spellcheck={false}
          autocomplete="off"
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setLastInvited(null);
          }}
          onKeyDown={onSearchKey}
        />
        {query !== '' && (
          <IconButton
            label="Clear"
            onClick={() => {
              setQuery('');
              search.current?.focus();
            }}
          >
            <CloseIcon size={13} />
          </IconButton>
        )}
      </div>
      {knock && <KnockBanner knock={knock} sender={knockSender(state, knock.from)} onDismiss={onDismissKnock} />}
      {state.update_ready && (
        <UpdateBanner version={state.update_ready} onRestart={() => void api.restartToUpdate().catch(ignore)} />
      )}
      <PeopleList
        state={state}
        lists={lists}
        query={query}
        q={q}
        busy={busy}
        lastInvited={lastInvited}
        menuKey={menu?.key ?? null}
        onInvite={invite}
        onOpenDevice={openDevice}
        onOpenContact={openContact}
        onMenu={onMenu}
        onApprove={(id, accept) => void api.approveTransfer(id, accept).catch(ignore)}
        onRequest={(c, accept) =>
          void runAction(
            `${accept ? 'a' : 'd'}:${c.user.id}`,
            () => api.contactAction(c.user.id, accept ? 'accept' : 'decline'),
            accept ? `${c.user.name} added` : undefined,
          )
        }
      />
      {lists.live.length > 0 && <TransferStrip live={lists.live} onOpen={openTransfer} />}
      <Footer state={state} />
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
    </>
  );
}

function Footer({ state }: { state: AppState }) {
  if (!state.directory_online) return <p class="popover-footer tone-warn">Reconnecting to Tarvo…</p>;
  if (state.relay_blocked) return <p class="popover-footer tone-warn">Relay quota reached — direct transfers only</p>;
  return null;
}
