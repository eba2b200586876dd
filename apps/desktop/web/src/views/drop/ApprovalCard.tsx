import type { OfferView } from '../../api/types';
import { Button } from '../../components/Button';
import { FileName } from '../../components/FileName';
import { formatSize } from '../../lib/format';

export function ApprovalCard({ offer, onAnswer }: { offer: OfferView; onAnswer(accept: boolean): void }) {
  let detail = formatSize(offer.total_bytes);
  if (offer.total_files > 1) detail += ` · ${offer.total_files} files`;
  detail += ` · from ${offer.peer_device}`;
  return (
    <section class="approval-card" aria-label={`${offer.peer_name} wants to send you ${offer.root_name}`}>
      <FileName class="approval-name" name={offer.root_name} prefix="↓ " />
      <div class="approval-detail">{detail}</div>
      <div class="approval-buttons">
        <Button size="small" onClick={() => onAnswer(false)}>
          Decline
        </Button>
        <Button size="small" variant="primary" onClick={() => onAnswer(true)}>
          Accept
        </Button>
      </div>
      <p class="approval-hint">Next time, their files start automatically.</p>
    </section>
  );
}
