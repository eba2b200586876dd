import type { Transport } from './transport';
import type {
  AppState,
  DeviceAuthStarted,
  DragDropEvent,
  Knock,
  PickOptions,
  TransferView,
  Unsubscribe,
} from './types';

export interface Api {
  getState(): Promise<AppState>;
  listTransfers(): Promise<TransferView[]>;
  loginStart(): Promise<DeviceAuthStarted>;
  loginPoll(deviceCode: string): Promise<boolean>;
  logout(): Promise<null>;
  refresh(): Promise<null>;
  sendFiles(paths: string[], deviceId: string): Promise<string>;
  cancelTransfer(id: string): Promise<boolean>;
  approveTransfer(id: string, accept: boolean): Promise<boolean>;
  setAutoAccept(userId: string, enabled: boolean): Promise<null>;
  checkForUpdates(): Promise<string | null>;
  restartToUpdate(): Promise<null>;
  clearFinished(): Promise<null>;
  contactRequest(email: string, note?: string | null): Promise<null>;
  contactAction(userId: string, action: string): Promise<null>;
  setContactFolder(userId: string, path: string | null): Promise<null>;
  setDownloadDir(path: string): Promise<null>;
  checkDownloadDir(): Promise<string | null>;
  setDeviceName(name: string): Promise<null>;
  removeDevice(deviceId: string): Promise<null>;
  setAutostart(enabled: boolean): Promise<null>;
  setNotifications(enabled: boolean): Promise<null>;
  revealPath(path: string): Promise<null>;
  openUrl(url: string): Promise<null>;
  openTarget(key: string, title: string): Promise<null>;
  openSettingsWindow(): Promise<null>;
  hidePopover(): Promise<null>;
  quit(): Promise<null>;

  pickFiles(options?: PickOptions): Promise<string[]>;
  closeWindow(): Promise<null>;
  hideWindow(): Promise<null>;
  setWindowSize(width: number, height: number): Promise<null>;
  onDragDrop(handler: (event: DragDropEvent) => void): Unsubscribe;

  onState(handler: (state: AppState) => void): Unsubscribe;
  onTransfers(handler: (transfers: TransferView[]) => void): Unsubscribe;
  onKnock(handler: (knock: Knock) => void): Unsubscribe;
  onFatal(handler: (text: string) => void): Unsubscribe;
  onPopoverShown(handler: () => void): Unsubscribe;

  // Set only by the development substitute: the sign-in panel starts at once.
  readonly startSignInAtOnce?: boolean;
}

interface RawDragDrop {
  type?: unknown;
  x?: unknown;
  y?: unknown;
  paths?: unknown;
}

function toDragDrop(raw: RawDragDrop): DragDropEvent | undefined {
  const ratio = window.devicePixelRatio || 1;
  const x = Number(raw.x ?? 0) / ratio;
  const y = Number(raw.y ?? 0) / ratio;
  switch (raw.type) {
    case 'enter':
    case 'over':
      return { type: raw.type, x, y };
    case 'leave':
      return { type: 'leave' };
    case 'drop': {
      const paths = Array.isArray(raw.paths) ? raw.paths.filter((p): p is string => typeof p === 'string') : [];
      return { type: 'drop', x, y, paths };
    }
    default:
      return undefined;
  }
}

function toPathList(result: unknown): string[] {
  if (Array.isArray(result)) return result.filter((p): p is string => typeof p === 'string');
  if (typeof result === 'string') return [result];
  return [];
}

export function createApi(transport: Transport, extra: { startSignInAtOnce?: boolean } = {}): Api {
  const call = <T>(name: string, args: Record<string, unknown> = {}) => transport.invoke(name, args) as Promise<T>;
  const on = <T>(event: string, handler: (payload: T) => void) =>
    transport.listen(event, (payload) => handler(payload as T));

  return {
    getState: () => call('get_state'),
    listTransfers: () => call('list_transfers'),
    loginStart: () => call('login_start'),
    loginPoll: (deviceCode) => call('login_poll', { deviceCode }),
    logout: () => call('logout'),
    refresh: () => call('refresh'),
    sendFiles: (paths, deviceId) => call('send_files', { paths, deviceId }),
    cancelTransfer: (id) => call('cancel_transfer', { id }),
    approveTransfer: (id, accept) => call('approve_transfer', { id, accept }),
    setAutoAccept: (userId, enabled) => call('set_auto_accept', { userId, enabled }),
    checkForUpdates: () => call('check_for_updates'),
    restartToUpdate: () => call('restart_to_update'),
    clearFinished: () => call('clear_finished'),
    contactRequest: (email, note = null) => call('contact_request', { email, note }),
    contactAction: (userId, action) => call('contact_action', { userId, action }),
    setContactFolder: (userId, path) => call('set_contact_folder', { userId, path }),
    setDownloadDir: (path) => call('set_download_dir', { path }),
    checkDownloadDir: () => call('check_download_dir'),
    setDeviceName: (name) => call('set_device_name', { name }),
    removeDevice: (deviceId) => call('remove_device', { deviceId }),
    setAutostart: (enabled) => call('set_autostart', { enabled }),
    setNotifications: (enabled) => call('set_notifications', { enabled }),
    revealPath: (path) => call('reveal_path', { path }),
    openUrl: (url) => call('open_url', { url }),
    openTarget: (key, title) => call('open_target', { key, title }),
    openSettingsWindow: () => call('open_settings_window'),
    hidePopover: () => call('hide_popover_window'),
    quit: () => call('quit_app'),

    pickFiles: async (options = {}) => {
      const result = await call<unknown>('pick_files', {
        multiple: options.multiple ?? true,
        directory: options.directory ?? false,
        title: options.title ?? null,
      });
      return toPathList(result);
    },
    closeWindow: () => call('close_window'),
    hideWindow: () => call('hide_window'),
    setWindowSize: (width, height) => call('set_window_size', { width, height }),
    onDragDrop: (handler) =>
      on<RawDragDrop>('shell://drag-drop', (raw) => {
        const event = raw && typeof raw === 'object' ? toDragDrop(raw) : undefined;
        if (event) handler(event);
      }),

    onState: (handler) => on('tarvo://state', handler),
    onTransfers: (handler) => on('tarvo://transfers', handler),
    onKnock: (handler) => on('tarvo://knock', handler),
    onFatal: (handler) => on<unknown>('tarvo://fatal', (text) => handler(String(text))),
    onPopoverShown: (handler) => on('tarvo://popover-shown', () => handler()),

    startSignInAtOnce: extra.startSignInAtOnce,
  };
}
