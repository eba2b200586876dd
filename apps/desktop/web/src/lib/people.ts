import type { DeviceView } from '../api/types';

export function hueIndex(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) {
    h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  }
  return h % 6;
}

export function initials(name: string): string {
  const parts = name.split(/\s+/).filter((p) => p !== '').slice(0, 2);
  const text = parts.map((p) => Array.from(p)[0].toUpperCase()).join('');
  return text === '' ? '?' : text;
}

export function isEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);
}

export function pickDevice(devices: DeviceView[]): DeviceView | undefined {
  const latest = (list: DeviceView[]) =>
    list.reduce<DeviceView | undefined>(
      (best, d) => (best === undefined || (d.last_seen ?? 0) > (best.last_seen ?? 0) ? d : best),
      undefined,
    );
  return latest(devices.filter((d) => d.online)) ?? latest(devices);
}

const PHONE_WORDS = ['phone', 'iphone', 'android', 'pixel', 'galaxy'];
const DESKTOP_WORDS = ['imac', 'studio', 'desktop', 'tower'];

function isPhone(platform: string, name: string): boolean {
  const lower = name.toLowerCase();
  return PHONE_WORDS.some((w) => lower.includes(w)) || platform === 'ios' || platform === 'android';
}

export type Glyph = 'phone' | 'desktop' | 'laptop';

export function deviceGlyph(platform: string, name: string): Glyph {
  if (isPhone(platform, name)) return 'phone';
  const lower = name.toLowerCase();
  if (DESKTOP_WORDS.some((w) => lower.includes(w)) || /pc\b/.test(lower)) return 'desktop';
  return 'laptop';
}

export function deviceWord(device: Pick<DeviceView, 'platform' | 'name'>): string {
  if (isPhone(device.platform, device.name)) return 'phone';
  if (device.platform === 'macos') return 'Mac';
  if (device.platform === 'windows') return 'PC';
  return 'computer';
}

export function latestSeen(devices: DeviceView[]): number {
  return devices.reduce((max, d) => Math.max(max, d.last_seen ?? 0), 0);
}
