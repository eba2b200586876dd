import type { AppState } from '../../api/types';
import { formatSize } from '../../lib/format';
import { Section } from './parts';

export function meterTone(percent: number): 'bad' | 'warn' | 'accent' {
  if (percent > 90) return 'bad';
  if (percent > 70) return 'warn';
  return 'accent';
}

export function UsageSection({ state }: { state: AppState }) {
  const used = state.usage?.relay_bytes_used ?? 0;
  const limit = state.limits?.relay_bytes_month ?? 0;
  const percent = limit === 0 ? 0 : Math.min(100, (used / limit) * 100);
  let amount = limit === 0 ? 'unlimited' : `${formatSize(used)} of ${formatSize(limit)}`;
  if (state.relay_blocked) amount += ' — quota reached';
  const l = state.limits;
  return (
    <Section label={state.usage?.month ? `Relay usage · ${state.usage.month}` : 'Relay usage'}>
      <div class="usage">
        <p class="setting-line">
          Direct and local transfers are unlimited. Only bytes that had to travel through a relay count.
        </p>
        <div class="meter" role="meter" aria-valuenow={Math.round(percent)} aria-valuemin={0} aria-valuemax={100}>
          <div class={`meter-fill tone-${meterTone(percent)}`} style={{ width: `${percent}%` }} />
        </div>
        <p class="usage-amount">{amount}</p>
        {l && (
          <p class="setting-line">
            Up to {l.max_devices} devices · {l.max_concurrent_transfers === 0 ? 'unlimited' : l.max_concurrent_transfers}{' '}
            concurrent transfers · {l.max_transfer_bytes === 0 ? 'no' : formatSize(l.max_transfer_bytes)} size limit
          </p>
        )}
      </div>
    </Section>
  );
}
