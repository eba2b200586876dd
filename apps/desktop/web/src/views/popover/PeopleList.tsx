import type { JSX } from 'preact';
import type { AppState, ContactView, DeviceView } from '../../api/types';
import { PlusIcon } from '../../components/icons';
import { isEmail } from '../../lib/people';
import { invitationNote, type PopoverLists } from './derive';
import { ApprovalRow, ContactRow, DeviceRow, InvitationRow, RequestRow, RowText } from './rows';

type MenuOpener = (key: string, e: JSX.TargetedMouseEvent<HTMLElement>) => void;

export interface PeopleListProps {
  state: AppState;
  lists: PopoverLists;
  query: string;
  q: string;
  busy: string | null;
  lastInvited: string | null;
  menuKey: string | null;
  onInvite(): void;
  onOpenDevice(d: DeviceView): void;
  onOpenContact(c: ContactView): void;
  onMenu: MenuOpener;
  onApprove(id: string, accept: boolean): void;
  onRequest(c: ContactView, accept: boolean): void;
}

export function PeopleList(p: PeopleListProps) {
  const { lists, state, q } = p;
  const note = invitationNote(state, p.lastInvited, p.query);
  const empty =
    !lists.inviteCandidate &&
    lists.devices.length === 0 &&
    state.approvals.length === 0 &&
    lists.requestsIn.length === 0 &&
    lists.contacts.length === 0 &&
    lists.requestsOut.length === 0;

  return (
    <div class="people-list">
      {lists.inviteCandidate && (
        <button
          type="button"
          class={`row invite-row${p.busy === 'invite' ? ' is-dim is-busy' : ''}`}
          aria-disabled={p.busy === 'invite' ? 'true' : undefined}
          onClick={() => p.busy !== 'invite' && p.onInvite()}
        >
          <span class="invite-plus">
            <PlusIcon size={18} />
          </span>
          <RowText title={`Invite ${q}`} sub="Sends a request — they accept once" />
        </button>
      )}
      {note && (
        <p class="invite-note">Request sent to {note}. They'll appear here once they accept.</p>
      )}
      {lists.devices.map((d) => (
        <DeviceRow
          key={d.id}
          device={d}
          highlighted={p.menuKey === `device:${d.id}`}
          onOpen={() => p.onOpenDevice(d)}
          onMenu={(e) => p.onMenu(`device:${d.id}`, e)}
        />
      ))}
      {state.approvals.map((o) => (
        <ApprovalRow key={o.id} offer={o} onAnswer={(accept) => p.onApprove(o.id, accept)} />
      ))}
      {lists.requestsIn.length > 0 && <p class="list-heading">Contact requests</p>}
      {lists.requestsIn.map((c) => (
        <RequestRow
          key={c.user.id}
          contact={c}
          busy={p.busy}
          onAccept={() => p.onRequest(c, true)}
          onDecline={() => p.onRequest(c, false)}
        />
      ))}
      {lists.contacts.map((c) => (
        <ContactRow
          key={c.user.id}
          contact={c}
          highlighted={p.menuKey === `contact:${c.user.id}`}
          onOpen={() => p.onOpenContact(c)}
          onMenu={(e) => p.onMenu(`contact:${c.user.id}`, e)}
        />
      ))}
      {lists.requestsOut.map((c) => (
        <InvitationRow
          key={c.user.id}
          contact={c}
          highlighted={p.menuKey === `invite:${c.user.id}`}
          onMenu={(e) => p.onMenu(`invite:${c.user.id}`, e)}
        />
      ))}
      {empty && <EmptyText q={q} query={p.query} />}
    </div>
  );
}

function EmptyText({ q, query }: { q: string; query: string }) {
  if (q !== '') {
    return <p class="empty-text">{isEmail(q) ? 'Already in your list' : `No one matches “${query}”`}</p>;
  }
  return (
    <p class="empty-text">
      No one here yet.
      <br />
      Type a colleague's email above to invite them, or install Tarvo on another device.
    </p>
  );
}
