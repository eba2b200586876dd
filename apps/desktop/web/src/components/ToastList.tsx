import type { Toast } from '../app/useToasts';
import { CheckIcon, MarkIcon, WarningIcon } from './icons';

export function ToastList({ toasts, onDismiss }: { toasts: Toast[]; onDismiss(id: number): void }) {
  return (
    <div class="toast-list" aria-live="polite">
      {toasts.map((t) => (
        <div
          key={t.id}
          class={`toast toast-${t.kind ?? 'info'}`}
          role={t.kind === 'error' ? 'alert' : 'status'}
          onClick={() => onDismiss(t.id)}
        >
          {t.kind === 'error' ? <WarningIcon size={15} /> : t.kind === 'success' ? <CheckIcon size={15} /> : <MarkIcon size={15} />}
          <span class="toast-text">{t.text}</span>
        </div>
      ))}
    </div>
  );
}
