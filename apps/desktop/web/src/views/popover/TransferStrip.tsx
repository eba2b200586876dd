import type { TransferView } from '../../api/types';
import { FileName } from '../../components/FileName';
import { ArrowDownIcon, ArrowUpIcon } from '../../components/icons';
import { ProgressBar } from '../../components/ProgressBar';
import { formatSpeed } from '../../lib/format';

const SHOWN = 2;

function speedText(t: TransferView): string {
  if (t.speed_bps !== 0) return formatSpeed(t.speed_bps);
  return t.status.state === 'waiting_for_peer' ? 'waiting' : '…';
}

export function TransferStrip({ live, onOpen }: { live: TransferView[]; onOpen(t: TransferView): void }) {
  return (
    <div class="transfer-strip">
      {live.slice(0, SHOWN).map((t) => (
        <button key={t.id} type="button" class="strip-item" title="Open" onClick={() => onOpen(t)}>
          {t.direction === 'send' ? <ArrowUpIcon size={14} /> : <ArrowDownIcon size={14} />}
          <span class="strip-main">
            <FileName class="strip-name" name={t.root_name} />
            <ProgressBar thin percent={t.total_bytes > 0 ? Math.min(100, (t.bytes_done / t.total_bytes) * 100) : 0} />
          </span>
          <span class="strip-speed">{speedText(t)}</span>
        </button>
      ))}
      {live.length > SHOWN && <p class="strip-more">+{live.length - SHOWN} more in progress</p>}
    </div>
  );
}
