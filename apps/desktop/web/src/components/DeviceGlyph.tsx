import { deviceGlyph } from '../lib/people';
import { DesktopIcon, LaptopIcon, PhoneIcon } from './icons';

export function DeviceGlyph({ platform, name, size }: { platform: string; name: string; size?: number }) {
  const glyph = deviceGlyph(platform, name);
  const Icon = glyph === 'phone' ? PhoneIcon : glyph === 'desktop' ? DesktopIcon : LaptopIcon;
  return (
    <span class="device-glyph" data-glyph={glyph}>
      <Icon size={size} />
    </span>
  );
}
