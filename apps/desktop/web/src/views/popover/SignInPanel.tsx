import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppState, DeviceAuthStarted } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { Button } from '../../components/Button';
import { IconButton } from '../../components/IconButton';
import { CheckIcon, CopyIcon, MarkIcon } from '../../components/icons';
import { useCopy } from '../../components/useCopy';
import { asSentence, cleanErrorText, errorText } from '../../lib/errors';
import { hostText } from '../../lib/format';
import { useLoginPoll } from './useLoginPoll';

export function SignInPanel({ state, notify }: { state: AppState; notify: Notify }) {
  const api = useApi();
  const [auth, setAuth] = useState<DeviceAuthStarted | null>(null);
  const [starting, setStarting] = useState(false);
  const [copied, copy] = useCopy();
  const autoStarted = useRef(false);

  useLoginPoll(auth, () => setAuth(null), notify);

  const start = async () => {
    setStarting(true);
    try {
      const record = await api.loginStart();
      setAuth(record);
      await api.openUrl(record.verification_url);
    } catch {
      notify(`Can't reach ${hostText(state.api_base)} — check your connection and try again.`, 'error');
    } finally {
      setStarting(false);
    }
  };

  useEffect(() => {
    if (api.startSignInAtOnce && state.node_ready && !autoStarted.current) {
      autoStarted.current = true;
      void start();
    }
  }, [state.node_ready]);

  return (
    <div class="sign-in">
      <MarkIcon size={44} />
      <p class="sign-in-lead">Sign in to see your devices and people.</p>
      {auth === null ? (
        <Button
          variant="primary"
          size="large"
          block
          loading={starting}
          disabled={!state.node_ready}
          onClick={() => void start()}
        >
          {state.node_ready ? 'Sign in' : 'Starting…'}
        </Button>
      ) : (
        <div class="sign-in-code">
          <p>Approve this device in your browser. Make sure it shows this code:</p>
          <div class="code-box">
            <span class="code-text selectable">{auth.user_code}</span>
            <IconButton label={copied ? 'Copied' : 'Copy code'} onClick={() => copy(auth.user_code)}>
              {copied ? <CheckIcon size={15} /> : <CopyIcon size={15} />}
            </IconButton>
          </div>
          <p class="sign-in-wait">
            <span class="dots" aria-hidden="true">
              <i />
              <i />
              <i />
            </span>
            Waiting for approval…
          </p>
          <div class="sign-in-links">
            <button
              type="button"
              class="link-btn"
              onClick={() =>
                void api
                  .openUrl(auth.verification_url)
                  .catch((err) => notify(asSentence(cleanErrorText(errorText(err))), 'error'))
              }
            >
              Open the browser again
            </button>
            <button type="button" class="link-btn" onClick={() => setAuth(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

