import { hueIndex, initials } from '../lib/people';

export function Avatar({ name, size = 38, online }: { name: string; size?: number; online?: boolean }) {
  return (
    <span
      class={`avatar h${hueIndex(name)}`}
      style={{ width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.4)}px` }}
      aria-hidden="true"
    >
      {initials(name)}
      {online !== undefined && <span class={`presence-badge${online ? ' is-online' : ''}`} />}
    </span>
  );
}
