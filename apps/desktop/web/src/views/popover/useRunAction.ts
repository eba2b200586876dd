import { useCallback, useState } from 'preact/hooks';
import type { Notify } from '../../app/useToasts';
import { asSentence, cleanErrorText, errorText } from '../../lib/errors';

export type RunAction = (key: string, action: () => Promise<unknown>, successText?: string) => Promise<void>;

export function useRunAction(notify: Notify): { busy: string | null; runAction: RunAction } {
  const [busy, setBusy] = useState<string | null>(null);
  const runAction = useCallback<RunAction>(
    async (key, action, successText) => {
      setBusy(key);
      try {
        await action();
        if (successText) notify(successText, 'success');
      } catch (err) {
        notify(asSentence(cleanErrorText(errorText(err))), 'error');
      } finally {
        setBusy(null);
      }
    },
    [notify],
  );
  return { busy, runAction };
}
