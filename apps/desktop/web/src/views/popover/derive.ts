import type { AppState, ContactView, DeviceView, TransferView } from '../../api/types';
import { isEmail } from '../../lib/people';

const TERMINAL = ['completed', 'failed', 'cancelled'];

export function normalQuery(query: string): string {
  return query.trim().toLowerCase();
}

const matches = (q: string, ...texts: string[]) => q === '' || texts.some((t) => t.toLowerCase().includes(q));
const personMatches = (q: string) => (c: ContactView) => matches(q, c.user.name, c.user.email);

export interface PopoverLists {
  devices: DeviceView[];
  contacts: ContactView[];
  requestsIn: ContactView[];
  requestsOut: ContactView[];
  inviteCandidate: boolean;
  live: TransferView[];
}

export function derivePopover(state: AppState, q: string): PopoverLists {
  const known = [state.contacts, state.requests_in, state.requests_out, state.blocked]
    .flatMap((list) => list)
    .map((c) => c.user.email.toLowerCase());
  if (state.user) known.push(state.user.email.toLowerCase());
  return {
    devices: state.own_devices.filter((d) => !d.is_current && matches(q, d.name)),
    contacts: state.contacts.filter(personMatches(q)),
    requestsIn: state.requests_in.filter(personMatches(q)),
    requestsOut: state.requests_out.filter(personMatches(q)),
    inviteCandidate: isEmail(q) && !known.includes(q),
    live: liveTransfers(state.transfers),
  };
}

// Whom the note after an invitation names: shown while the search field is empty, until the
// field is typed in or the invited person has accepted and is listed among the contacts.
export function invitationNote(state: AppState, lastInvited: string | null, query: string): string | null {
  if (!lastInvited || query !== '') return null;
  const accepted = state.contacts.some((c) => c.user.email.toLowerCase() === lastInvited);
  return accepted ? null : lastInvited;
}

export function liveTransfers(transfers: TransferView[]): TransferView[] {
  return transfers.filter((t) => !TERMINAL.includes(t.status.state));
}

// The drop window a transfer in the strip belongs to.
export function transferTarget(state: AppState, t: TransferView): { key: string; title: string } {
  if (t.peer_name === 'You') return { key: `device:${t.peer}`, title: t.peer_device };
  const owner = state.contacts.find((c) => c.devices.some((d) => d.id === t.peer));
  return { key: `contact:${owner ? owner.user.id : t.peer}`, title: t.peer_name };
}

// Who a knock comes from, as a person reads it: the contact's name, the user's own name for one of
// their own devices, else the sender's user id as the directory gave it.
export function knockSender(state: AppState, from: string): string {
  const contact = state.contacts.find((c) => c.user.id === from);
  if (contact) return contact.user.name;
  if (state.user && state.user.id === from) return state.user.name;
  return from;
}
