import type { TransferView } from '../api/types';
import { useApi } from '../app/ApiContext';
import type { Notify } from '../app/useToasts';
import { formatEta, formatSize, formatSpeed } from '../lib/format';
import { FileName } from './FileName';
import { CloseIcon, FolderIcon } from './icons';
import { IconButton } from './IconButton';
import { ProgressBar } from './ProgressBar';
import { RouteBadge } from './RouteBadge';

const PENDING = ['waiting_for_peer', 'connecting', 'preparing'];

export function transferStatusText(t: TransferView, peerOnline: boolean, who: string): string {
  const own = t.peer_name === 'You';
  const s = t.status;
  switch (s.state) {
    case 'completed':
      return `${t.direction === 'send' ? 'Sent' : 'Received'} · ${formatSize(t.total_bytes)}`;
    case 'failed':
      return s.reason === 'declined' ? `${own ? 'Your device' : t.peer_name} declined` : `Failed — ${s.reason}`;
    case 'cancelled':
      // A reason says the other side cancelled.
      return s.reason ? `${own ? 'Your device' : t.peer_name} cancelled` : 'Cancelled';
    case 'preparing':
      return 'Reading files…';
    case 'connecting':
      return 'Connecting…';
    case 'waiting_for_peer':
      if (s.reason.includes('acceptance')) return `Waiting for ${own ? 'your device' : t.peer_name} to accept…`;
      return peerOnline ? 'Waiting for their device…' : `Will start when ${who} is back`;
    default: {
      let text = `${formatSize(t.bytes_done)} of ${formatSize(t.total_bytes)}`;
      if (t.speed_bps !== 0) text += ` · ${formatSpeed(t.speed_bps)}`;
      if (t.speed_bps > 0) text += ` · ${formatEta((t.total_bytes - t.bytes_done) / t.speed_bps)}`;
      return text;
    }
  }
}

export function transferPercent(t: TransferView): number {
  if (t.total_bytes > 0) return Math.min(100, (t.bytes_done / t.total_bytes) * 100);
  return t.status.state === 'completed' ? 100 : 0;
}

export function TransferCard({
  transfer: t,
  notify,
  peerOnline,
  who,
}: {
  transfer: TransferView;
  notify: Notify;
  peerOnline: boolean;
  who: string;
}) {
  const api = useApi();
  const state = t.status.state;
  const finished = state === 'completed';
  const bad = state === 'failed' || state === 'cancelled';
  const pending = PENDING.includes(state);
  const active = !finished && !bad && !pending;
  const classes = ['transfer-card', finished && 'is-done', bad && 'is-bad'].filter(Boolean).join(' ');

  const cancel = () => {
    api.cancelTransfer(t.id).then(
      () => notify(`Cancelled ${t.root_name}`),
      () => undefined,
    );
  };

  return (
    <div class={classes} data-state={state}>
      <div class="transfer-top">
        <FileName class="transfer-name" name={t.root_name} prefix={t.direction === 'send' ? '↑ ' : '↓ '} />
        <span class="transfer-actions">
          {active && <RouteBadge path={t.path} />}
          {!finished && !bad && (
            <IconButton label="Cancel" onClick={cancel}>
              <CloseIcon size={14} />
            </IconButton>
          )}
          {finished && t.direction === 'receive' && t.dest_dir && (
            <IconButton label="Show in folder" onClick={() => api.revealPath(t.dest_dir ?? '').catch(() => undefined)}>
              <FolderIcon size={14} />
            </IconButton>
          )}
        </span>
      </div>
      <ProgressBar percent={finished ? 100 : transferPercent(t)} indeterminate={pending} />
      <div class={`transfer-status${state === 'failed' ? ' is-failed' : ''}`}>{transferStatusText(t, peerOnline, who)}</div>
    </div>
  );
}
