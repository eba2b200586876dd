import type { DeviceView } from '../../api/types';
import { DeviceGlyph } from '../../components/DeviceGlyph';
import { hueIndex, initials } from '../../lib/people';
import type { DropTarget } from './resolveDropTarget';

export function DropRing({ target, chosen, over }: { target: DropTarget; chosen: DeviceView | undefined; over: boolean }) {
  return (
    <div class={`drop-ring${over ? ' is-over' : ''}`}>
      {target.kind === 'device' ? (
        <span class="ring-avatar ring-device">
          <DeviceGlyph platform={chosen?.platform ?? ''} name={target.name} size={44} />
        </span>
      ) : (
        <span class={`ring-avatar avatar h${hueIndex(target.name)}`}>{initials(target.name)}</span>
      )}
    </div>
  );
}
