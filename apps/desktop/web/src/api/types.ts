// Records as the native side writes them.

export interface UserInfo {
  id: string;
  email: string;
  name: string;
  is_admin: boolean;
}

export interface DeviceView {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  is_current: boolean;
  last_seen: number | null;
}

export interface ContactView {
  user: UserInfo;
  status: string;
  note: string | null;
  devices: DeviceView[];
  folder: string | null;
  online: boolean;
  auto_accept: boolean;
}

export interface OfferView {
  id: string;
  peer_user_id: string;
  peer_name: string;
  peer_device: string;
  root_name: string;
  total_bytes: number;
  total_files: number;
}

export type TransferStatus =
  | { state: 'preparing' }
  | { state: 'connecting' }
  | { state: 'waiting_for_peer'; reason: string }
  | { state: 'active' }
  | { state: 'completed' }
  | { state: 'failed'; reason: string }
  | { state: 'cancelled'; reason?: string };

export type PathKind = 'unknown' | 'lan' | 'direct' | 'relay';

export interface TransferView {
  id: string;
  direction: 'send' | 'receive';
  peer: string;
  root_name: string;
  total_bytes: number;
  total_files: number;
  bytes_done: number;
  files_done: number;
  relayed_bytes: number;
  path: PathKind | string;
  speed_bps: number;
  status: TransferStatus;
  started_at: number;
  dest_dir: string | null;
  peer_name: string;
  peer_device: string;
}

export interface Limits {
  relay_bytes_month: number;
  max_devices: number;
  invites: number;
  max_concurrent_transfers: number;
  max_transfer_bytes: number;
}

export interface Usage {
  month: string;
  relay_bytes_used: number;
  transfers: number;
  bytes_total: number;
}

export interface AppState {
  version: string;
  platform: string;
  node_ready: boolean;
  endpoint_id: string;
  logged_in: boolean;
  user: UserInfo | null;
  device_id: string | null;
  device_name: string;
  download_dir: string;
  api_base: string;
  autostart: boolean;
  notifications: boolean;
  own_devices: DeviceView[];
  contacts: ContactView[];
  requests_in: ContactView[];
  requests_out: ContactView[];
  blocked: ContactView[];
  limits: Limits | null;
  usage: Usage | null;
  relay_blocked: boolean;
  relays: string[];
  directory_online: boolean;
  transfers: TransferView[];
  approvals: OfferView[];
  update_ready: string | null;
  update_checking: boolean;
  update_error: string | null;
}

export interface DeviceAuthStarted {
  device_code: string;
  user_code: string;
  verification_url: string;
  interval_secs: number;
  expires_in: number;
}

export interface Knock {
  from: string;
  root_name: string;
  total_bytes: number;
}

export type DragDropEvent =
  | { type: 'enter' | 'over'; x: number; y: number }
  | { type: 'leave' }
  | { type: 'drop'; x: number; y: number; paths: string[] };

export interface PickOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
}

export type Unsubscribe = () => void;
