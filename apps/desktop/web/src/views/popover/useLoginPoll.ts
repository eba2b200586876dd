import { useEffect } from 'preact/hooks';
import type { DeviceAuthStarted } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { errorText } from '../../lib/errors';

const EXPIRED = 'The code expired — start again.';

// Polls one sign-in at a time, each poll after the previous one ended. An approval is told even
// when the poll that brought it has stopped: the native side signs in before it answers, so the
// signed-in state may replace the sign-in panel (and end this hook) before the answer arrives.
export function useLoginPoll(auth: DeviceAuthStarted | null, forget: () => void, notify: Notify): void {
  const api = useApi();
  useEffect(() => {
    if (!auth) return;
    const startedAt = Date.now();
    const interval = auth.interval_secs * 1000;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const end = (text: string, kind: 'success' | 'error') => {
      forget();
      notify(text, kind);
    };

    const poll = async () => {
      try {
        const approved = await api.loginPoll(auth.device_code);
        if (approved) return stopped ? notify('Signed in', 'success') : end('Signed in', 'success');
        if (stopped) return;
      } catch (err) {
        if (stopped) return;
        const text = errorText(err);
        if (text.includes('denied')) return end('Sign-in was denied in the browser.', 'error');
        if (text.includes('expired')) return end(EXPIRED, 'error');
      }
      if (Date.now() - startedAt > auth.expires_in * 1000) return end(EXPIRED, 'error');
      timer = setTimeout(poll, interval);
    };

    timer = setTimeout(poll, interval);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [auth]);
}
