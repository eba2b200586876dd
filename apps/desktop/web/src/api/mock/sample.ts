import type { AppState, ContactView, DeviceView, OfferView, TransferView, UserInfo } from '../types';

export interface MockFlags {
  empty: boolean;
  approval: boolean;
  notransfers: boolean;
  relayblocked: boolean;
  offline: boolean;
  update: boolean;
  knock: boolean;
  drag: boolean;
  platform: string;
  screen: 'home' | 'login' | 'code';
}

export function readFlags(search: string): MockFlags {
  const q = new URLSearchParams(search);
  const on = (name: string) => q.get(name) === '1';
  const screen = q.get('screen');
  return {
    empty: on('empty'),
    approval: on('approval'),
    notransfers: on('notransfers'),
    relayblocked: on('relayblocked'),
    offline: on('offline'),
    update: on('update'),
    knock: on('knock'),
    drag: on('drag'),
    platform: q.get('platform') || 'macos',
    screen: screen === 'login' || screen === 'code' ? screen : 'home',
  };
}

const hex = (seed: string) => seed.repeat(64).slice(0, 64);
export const ME_DEVICE = hex('a1');
export const PHONE = hex('b2');
export const DESKTOP = hex('c3');
export const JONAS_MAC = hex('d4');
export const JONAS_PHONE = hex('e5');
export const PRIYA_PC = hex('f6');

const ago = (now: number, seconds: number) => Math.floor(now / 1000) - seconds;

function device(id: string, name: string, platform: string, online: boolean, lastSeen: number | null): DeviceView {
  return { id, name, platform, online, is_current: id === ME_DEVICE, last_seen: lastSeen };
}

function user(id: string, name: string, email: string): UserInfo {
  return { id, name, email, is_admin: false };
}

function contact(u: UserInfo, status: string, devices: DeviceView[], extra: Partial<ContactView> = {}): ContactView {
  return {
    user: u,
    status,
    note: null,
    devices,
    folder: null,
    online: devices.some((d) => d.online),
    auto_accept: false,
    ...extra,
  };
}

function transfer(fields: Partial<TransferView> & Pick<TransferView, 'id' | 'peer' | 'root_name'>): TransferView {
  return {
    direction: 'send',
    total_bytes: 0,
    total_files: 1,
    bytes_done: 0,
    files_done: 0,
    relayed_bytes: 0,
    path: 'unknown',
    speed_bps: 0,
    status: { state: 'preparing' },
    started_at: 0,
    dest_dir: null,
    peer_name: '',
    peer_device: '',
    ...fields,
  };
}

const MB = 1024 * 1024;

export function sampleState(flags: MockFlags, now = Date.now()): AppState {
  const signedIn = flags.screen === 'home';
  const me: UserInfo = { ...user('u-noor', 'Noor Haddad', 'noor@example.com'), is_admin: true };
  const jonas = user('u-jonas', 'Jonas Berg', 'jonas@example.com');
  const priya = user('u-priya', 'Priya Raman', 'priya@example.com');
  const lea = user('u-lea', 'Léa Martin', 'lea@example.com');

  const ownDevices = [
    device(ME_DEVICE, "Noor's MacBook Air", flags.platform, true, ago(now, 0)),
    device(PHONE, "Noor's iPhone", 'ios', true, ago(now, 30)),
    device(DESKTOP, 'Studio Desktop', 'windows', false, ago(now, 2 * 3600)),
  ];
  const contacts = [
    contact(jonas, 'accepted', [
      device(JONAS_MAC, 'Jonas MacBook Pro', 'macos', true, ago(now, 10)),
      device(JONAS_PHONE, 'Pixel 8', 'android', false, ago(now, 5 * 3600)),
    ]),
    contact(priya, 'accepted', [device(PRIYA_PC, 'PRIYA-PC', 'windows', false, ago(now, 3 * 86400))], {
      folder: '/Users/noor/Downloads/Priya',
      auto_accept: true,
    }),
    contact(lea, 'accepted', []),
  ];
  const requestsIn = [
    contact(user('u-tomas', 'Tomás Ortega', 'tomas@example.com'), 'pending_in', [], {
      note: 'From the Lisbon office',
    }),
  ];
  const requestsOut = [contact(user('u-sam', 'sam@studio.example', 'sam@studio.example'), 'pending_out', [])];
  const blocked = [contact(user('u-spam', 'Spam Sender', 'spam@bad.example'), 'blocked', [])];

  const transfers: TransferView[] = [
    transfer({
      id: '0'.repeat(31) + '1',
      peer: JONAS_MAC,
      root_name: 'Launch deck.key',
      total_bytes: 240 * MB,
      bytes_done: 96 * MB,
      path: 'relay',
      speed_bps: 6 * MB,
      status: { state: 'active' },
      started_at: ago(now, 20),
      peer_name: 'Jonas Berg',
      peer_device: 'Jonas MacBook Pro',
    }),
    transfer({
      id: '0'.repeat(31) + '2',
      direction: 'receive',
      peer: PHONE,
      root_name: 'IMG_2041.HEIC',
      total_bytes: 18 * MB,
      bytes_done: 4 * MB,
      path: 'lan',
      speed_bps: 2 * MB,
      status: { state: 'active' },
      started_at: ago(now, 40),
      dest_dir: '/Users/noor/Downloads',
      peer_name: 'You',
      peer_device: "Noor's iPhone",
    }),
    transfer({
      id: '0'.repeat(31) + '3',
      peer: PRIYA_PC,
      root_name: 'Contracts',
      total_bytes: 12 * MB,
      total_files: 8,
      status: { state: 'waiting_for_peer', reason: 'peer offline' },
      started_at: ago(now, 60),
      peer_name: 'Priya Raman',
      peer_device: 'PRIYA-PC',
    }),
    transfer({
      id: '0'.repeat(31) + '4',
      direction: 'receive',
      peer: JONAS_MAC,
      root_name: 'Site photos',
      total_bytes: 86 * MB,
      bytes_done: 86 * MB,
      total_files: 24,
      files_done: 24,
      path: 'direct',
      status: { state: 'completed' },
      started_at: ago(now, 600),
      dest_dir: '/Users/noor/Downloads/Site photos',
      peer_name: 'Jonas Berg',
      peer_device: 'Jonas MacBook Pro',
    }),
  ];

  const approvals: OfferView[] = flags.approval
    ? [
        {
          id: 'f'.repeat(31) + '0',
          peer_user_id: jonas.id,
          peer_name: jonas.name,
          peer_device: 'Jonas MacBook Pro',
          root_name: 'Holiday photos',
          total_bytes: 420 * MB,
          total_files: 36,
        },
      ]
    : [];

  return {
    version: '0.2.6',
    platform: flags.platform,
    node_ready: true,
    endpoint_id: ME_DEVICE,
    logged_in: signedIn,
    user: signedIn ? me : null,
    device_id: signedIn ? ME_DEVICE : null,
    device_name: "Noor's MacBook Air",
    download_dir: '/Users/noor/Downloads',
    api_base: 'https://tarvo.example',
    autostart: true,
    notifications: true,
    own_devices: !signedIn ? [] : flags.empty ? ownDevices.slice(0, 1) : ownDevices,
    contacts: !signedIn || flags.empty ? [] : contacts,
    requests_in: !signedIn || flags.empty ? [] : requestsIn,
    requests_out: !signedIn || flags.empty ? [] : requestsOut,
    blocked: !signedIn || flags.empty ? [] : blocked,
    limits: signedIn
      ? {
          relay_bytes_month: 50 * 1024 * MB,
          max_devices: 5,
          invites: 10,
          max_concurrent_transfers: 4,
          max_transfer_bytes: 0,
        }
      : null,
    usage: signedIn
      ? { month: '2025-06', relay_bytes_used: 12700 * MB, transfers: 38, bytes_total: 61 * 1024 * MB }
      : null,
    relay_blocked: flags.relayblocked,
    relays: ['https://relay-eu.tarvo.example'],
    directory_online: !flags.offline,
    transfers: flags.empty || flags.notransfers ? [] : transfers,
    approvals,
    update_ready: flags.update ? '0.2.7' : null,
    update_checking: false,
    update_error: null,
  };
}
