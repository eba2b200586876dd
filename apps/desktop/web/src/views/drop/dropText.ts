import type { DeviceView } from '../../api/types';
import { formatRelative, lastPathPart } from '../../lib/format';
import { deviceGlyph, latestSeen } from '../../lib/people';
import type { DropTarget } from './resolveDropTarget';

export function ownDeviceLabel(device: DeviceView | undefined): string {
  if (!device) return 'Your device';
  if (deviceGlyph(device.platform, device.name) === 'phone') return 'Your phone';
  if (device.platform === 'macos') return 'Your Mac';
  if (device.platform === 'windows') return 'Your PC';
  return 'Your computer';
}

export function targetStatus(target: DropTarget, chosen: DeviceView | undefined): string {
  const online = target.devices.filter((d) => d.online).length;
  if (target.kind === 'device') return ownDeviceLabel(chosen) + (online === 0 ? ' · offline' : '');
  if (target.devices.length === 0) return "Hasn't signed in on a device yet";
  if (online > 0) return online > 1 ? `Online on ${online} devices` : 'Online';
  const seen = latestSeen(target.devices);
  return seen > 0 ? `Offline · last seen ${formatRelative(seen)}` : 'Offline';
}

// Plain sub-line for targets without a device choice.
export function plainSubline(target: DropTarget, chosen: DeviceView | undefined): string {
  const status = targetStatus(target, chosen);
  return target.kind === 'contact' && target.folder ? `${status} · saves to ${lastPathPart(target.folder)}` : status;
}

export function dropWindowHeight(transfers: number, approvals: number): number {
  return 360 + 78 * Math.min(transfers, 2) + 124 * approvals + (transfers > 2 ? 22 : 0);
}

const PHOTO_EXTENSIONS = new Set([
  'png', 'jpg', 'jpeg', 'heic', 'heif', 'gif', 'webp', 'tiff', 'tif', 'raw', 'dng', 'cr2', 'nef', 'arw',
  'mp4', 'mov', 'm4v', 'avi', 'mkv',
]);

export function isPhotoOrVideo(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && PHOTO_EXTENSIONS.has(path.slice(dot + 1).toLowerCase());
}
