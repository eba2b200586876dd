import type { AppState, DeviceView } from '../../api/types';

export interface DropTarget {
  kind: 'device' | 'contact';
  name: string;
  devices: DeviceView[];
  folder?: string | null;
  userId?: string;
}

export function resolveDropTarget(state: AppState, key: string): DropTarget | undefined {
  if (key.startsWith('device:')) {
    const id = key.slice('device:'.length);
    const device = state.own_devices.find((d) => d.id === id);
    return device && { kind: 'device', name: device.name, devices: [device] };
  }
  if (key.startsWith('contact:')) {
    const id = key.slice('contact:'.length);
    const c = state.contacts.find((x) => x.user.id === id);
    return c && { kind: 'contact', name: c.user.name, devices: c.devices, folder: c.folder, userId: c.user.id };
  }
  return undefined;
}
