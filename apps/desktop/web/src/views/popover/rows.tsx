import type { JSX } from 'preact';
import type { ContactView, DeviceView, OfferView } from '../../api/types';
import { Avatar } from '../../components/Avatar';
import { DeviceGlyph } from '../../components/DeviceGlyph';
import { IconButton } from '../../components/IconButton';
import { CheckIcon, CloseIcon } from '../../components/icons';
import { formatRelative, formatSize } from '../../lib/format';
import { deviceWord, latestSeen } from '../../lib/people';

type RowEvents = {
  highlighted: boolean;
  onOpen(): void;
  onMenu(e: JSX.TargetedMouseEvent<HTMLElement>): void;
};

const rowClass = (base: string, dim: boolean, highlighted: boolean) =>
  [base, dim && 'is-dim', highlighted && 'is-menu-open'].filter(Boolean).join(' ');

// The two lines of a row. Each shows its whole text as its tooltip; the second line wraps onto a
// second one before it is cut.
export function RowText({ title, sub, subTip }: { title: string; sub: string; subTip?: string }) {
  return (
    <span class="row-text">
      <span class="row-title" title={title}>
        {title}
      </span>
      <span class="row-sub" title={subTip ?? sub}>
        {sub}
      </span>
    </span>
  );
}

export function DeviceRow({ device: d, highlighted, onOpen, onMenu }: { device: DeviceView } & RowEvents) {
  let sub = `Your ${deviceWord(d)}`;
  if (!d.online) sub += d.last_seen ? ` · last seen ${formatRelative(d.last_seen)}` : ' · offline';
  return (
    <button type="button" class={rowClass('row', !d.online, highlighted)} onClick={onOpen} onContextMenu={onMenu}>
      <span class="row-glyph">
        <DeviceGlyph platform={d.platform} name={d.name} size={20} />
      </span>
      <RowText title={d.name} sub={sub} />
    </button>
  );
}

export function contactSubline(c: ContactView): string {
  if (c.online) return c.user.email;
  if (c.devices.length === 0) return 'Not signed in on any device';
  const seen = latestSeen(c.devices);
  return seen > 0 ? `Offline · last seen ${formatRelative(seen)}` : 'Offline';
}

export function ContactRow({ contact: c, highlighted, onOpen, onMenu }: { contact: ContactView } & RowEvents) {
  return (
    <button type="button" class={rowClass('row', !c.online, highlighted)} onClick={onOpen} onContextMenu={onMenu}>
      <Avatar name={c.user.name} />
      <RowText title={c.user.name} sub={contactSubline(c)} />
      <span
        class={`presence-dot${c.online ? ' is-online' : ''}`}
        title={c.online ? 'Tarvo is running on their device' : "Tarvo isn't running on any of their devices"}
      />
    </button>
  );
}

export function ApprovalRow({ offer, onAnswer }: { offer: OfferView; onAnswer(accept: boolean): void }) {
  return (
    <div class="row is-static">
      <Avatar name={offer.peer_name} size={30} />
      <RowText
        title={offer.peer_name}
        sub={`wants to send ${offer.root_name} · ${formatSize(offer.total_bytes)}`}
        subTip={offer.root_name}
      />
      <span class="row-buttons">
        <IconButton label={`Accept ${offer.root_name}`} class="is-accept" onClick={() => onAnswer(true)}>
          <CheckIcon size={15} />
        </IconButton>
        <IconButton label={`Decline ${offer.root_name}`} onClick={() => onAnswer(false)}>
          <CloseIcon size={15} />
        </IconButton>
      </span>
    </div>
  );
}

export function RequestRow({
  contact: c,
  busy,
  onAccept,
  onDecline,
}: {
  contact: ContactView;
  busy: string | null;
  onAccept(): void;
  onDecline(): void;
}) {
  const { id, name, email } = c.user;
  const sub = c.note ? `“${c.note}”` : email;
  const working = busy === `a:${id}` || busy === `d:${id}`;
  return (
    <div class="row is-static is-request" role="group" aria-label={`Contact request from ${name}`}>
      <Avatar name={name} />
      <RowText title={name} sub={sub} subTip={c.note ?? email} />
      <span class="row-buttons">
        <IconButton label={`Accept ${name}`} class="is-accept" disabled={working} onClick={onAccept}>
          <CheckIcon size={15} />
        </IconButton>
        <IconButton label={`Decline ${name}`} disabled={working} onClick={onDecline}>
          <CloseIcon size={15} />
        </IconButton>
      </span>
    </div>
  );
}

export function InvitationRow({
  contact: c,
  highlighted,
  onMenu,
}: {
  contact: ContactView;
  highlighted: boolean;
  onMenu(e: JSX.TargetedMouseEvent<HTMLElement>): void;
}) {
  return (
    <div class={rowClass('row is-static', true, highlighted)} onContextMenu={onMenu}>
      <Avatar name={c.user.name} />
      <RowText title={c.user.name} sub="Invited · waiting for them" />
    </div>
  );
}
