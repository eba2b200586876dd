import { createApi, type Api } from '../facade';
import { Listeners, type Transport } from '../transport';
import type { AppState, ContactView, TransferView } from '../types';
import { readFlags, sampleState, type MockFlags } from './sample';

const TICK_MS = 300;

// Answers every command from sample data and never fails. Each call is
// written to the console so a person (or a page test) can follow it.
function createMockTransport(flags: MockFlags): Transport {
  const listeners = new Listeners();
  let state: AppState = sampleState(flags);
  let transferSeq = 100;

  const emitState = () => listeners.emit('tarvo://state', structuredClone(state));
  const update = (change: (s: AppState) => void) => {
    change(state);
    emitState();
  };

  const findContact = (userId: string) =>
    [state.contacts, state.requests_in, state.requests_out].flatMap((l) => l).find((c) => c.user.id === userId);

  const withoutUser = (list: ContactView[], userId: string) => list.filter((c) => c.user.id !== userId);

  const peerLabel = (deviceId: string): [string, string] => {
    const own = state.own_devices.find((d) => d.id === deviceId);
    if (own) return ['You', own.name];
    for (const c of state.contacts) {
      const d = c.devices.find((x) => x.id === deviceId);
      if (d) return [c.user.name, d.name];
    }
    return [`${deviceId.slice(0, 8)}…`, ''];
  };

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_state: () => state,
    list_transfers: () => state.transfers,
    login_start: () => ({
      device_code: 'mock-device-code',
      user_code: 'WDJB-MJHT',
      verification_url: `${state.api_base}/device`,
      interval_secs: 3,
      expires_in: 600,
    }),
    login_poll: () => false,
    logout: () =>
      update((s) => {
        s.logged_in = false;
        s.user = null;
        s.device_id = null;
        s.own_devices = [];
        s.contacts = [];
        s.requests_in = [];
        s.requests_out = [];
        s.blocked = [];
        s.limits = null;
        s.usage = null;
      }),
    refresh: () => null,
    send_files: (args) => {
      const paths = args.paths as string[];
      const deviceId = String(args.deviceId);
      const id = (transferSeq++).toString(16).padStart(32, '0');
      const [peerName, peerDevice] = peerLabel(deviceId);
      const t: TransferView = {
        id,
        direction: 'send',
        peer: deviceId,
        root_name: paths.length === 1 ? (paths[0].split(/[/\\]/).pop() ?? paths[0]) : `${paths.length} items`,
        total_bytes: paths.length * 8 * 1024 * 1024,
        total_files: paths.length,
        bytes_done: 0,
        files_done: 0,
        relayed_bytes: 0,
        path: 'direct',
        speed_bps: 3 * 1024 * 1024,
        status: { state: 'active' },
        started_at: Math.floor(Date.now() / 1000),
        dest_dir: null,
        peer_name: peerName,
        peer_device: peerDevice,
      };
      update((s) => {
        s.transfers = [t, ...s.transfers];
      });
      return id;
    },
    cancel_transfer: (args) => {
      update((s) => {
        for (const t of s.transfers) {
          if (t.id === args.id) {
            t.status = { state: 'cancelled' };
            t.speed_bps = 0;
          }
        }
      });
      return true;
    },
    clear_finished: () =>
      update((s) => {
        s.transfers = s.transfers.filter((t) => !['completed', 'failed', 'cancelled'].includes(t.status.state));
      }),
    approve_transfer: (args) => {
      update((s) => {
        s.approvals = s.approvals.filter((a) => a.id !== args.id);
      });
      return true;
    },
    set_auto_accept: (args) =>
      update(() => {
        const c = findContact(String(args.userId));
        if (c) c.auto_accept = Boolean(args.enabled);
      }),
    set_download_dir: (args) =>
      update((s) => {
        s.download_dir = (args.path as string | null) ?? '/Users/noor/Downloads';
      }),
    set_contact_folder: (args) =>
      update(() => {
        const c = findContact(String(args.userId));
        if (c) c.folder = (args.path as string | null) ?? null;
      }),
    set_notifications: (args) =>
      update((s) => {
        s.notifications = Boolean(args.enabled);
      }),
    set_autostart: (args) =>
      update((s) => {
        s.autostart = Boolean(args.enabled);
      }),
    set_device_name: (args) =>
      update((s) => {
        const name = String(args.name).trim();
        if (name !== '') s.device_name = name;
      }),
    remove_device: (args) =>
      update((s) => {
        s.own_devices = s.own_devices.filter((d) => d.id !== args.deviceId);
      }),
    contact_request: (args) =>
      update((s) => {
        const email = String(args.email);
        s.requests_out = [
          ...s.requests_out,
          {
            user: { id: `u-${email}`, name: email, email, is_admin: false },
            status: 'pending_out',
            note: null,
            devices: [],
            folder: null,
            online: false,
            auto_accept: false,
          },
        ];
      }),
    contact_action: (args) =>
      update((s) => {
        const userId = String(args.userId);
        const c = findContact(userId);
        s.contacts = withoutUser(s.contacts, userId);
        s.requests_in = withoutUser(s.requests_in, userId);
        s.requests_out = withoutUser(s.requests_out, userId);
        if (!c) return;
        if (args.action === 'accept') s.contacts = [...s.contacts, { ...c, status: 'accepted' }];
        if (args.action === 'block') s.blocked = [...s.blocked, { ...c, status: 'blocked' }];
      }),
    check_for_updates: () => state.update_ready,
    restart_to_update: () => null,
    reveal_path: () => null,
    open_url: () => null,
    open_target: () => null,
    open_settings_window: () => null,
    hide_popover_window: () => null,
    quit_app: () => null,
    pick_files: (args) =>
      args.directory
        ? '/Users/noor/Projects/Atlas'
        : ['/Users/noor/Pictures/IMG_2077.HEIC', '/Users/noor/Pictures/beach.jpg', '/Users/noor/Documents/notes.txt'],
    close_window: () => null,
    hide_window: () => null,
    set_window_size: () => null,
  };

  const tick = () => {
    let moved = false;
    for (const t of state.transfers) {
      if (t.status.state !== 'active' || t.speed_bps === 0) continue;
      t.bytes_done = Math.min(t.total_bytes, Math.round(t.bytes_done + t.speed_bps * (TICK_MS / 1000)));
      if (t.bytes_done >= t.total_bytes) {
        t.status = { state: 'completed' };
        t.speed_bps = 0;
        t.files_done = t.total_files;
      }
      moved = true;
    }
    if (moved) listeners.emit('tarvo://transfers', structuredClone(state.transfers));
  };
  setInterval(tick, TICK_MS);

  if (flags.knock) {
    setTimeout(
      () => listeners.emit('tarvo://knock', { from: 'u-jonas', root_name: 'Q3 report.pdf', total_bytes: 3_400_000 }),
      100,
    );
  }

  return {
    async invoke(name, args) {
      console.debug(`[mockApi] ${name} ${JSON.stringify(args)}`);
      const handler = handlers[name];
      const result = handler ? handler(args) : null;
      return structuredClone(result ?? null);
    },
    listen: (name, handler) => {
      const off = listeners.add(name, handler);
      // A drag in progress reaches the view once it listens, however long its page took to load.
      if (flags.drag && name === 'shell://drag-drop') {
        setTimeout(() => handler({ type: 'over', x: 150, y: 120, paths: [] }), 0);
      }
      return off;
    },
  };
}

export function createMockApi(search: string): Api {
  const flags = readFlags(search);
  return createApi(createMockTransport(flags), { startSignInAtOnce: flags.screen === 'code' });
}
