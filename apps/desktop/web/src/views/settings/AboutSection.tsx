import type { AppState } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { Button } from '../../components/Button';
import { IconButton } from '../../components/IconButton';
import { CheckIcon, CopyIcon } from '../../components/icons';
import { useCopy } from '../../components/useCopy';
import { errorText } from '../../lib/errors';
import { hostText, serviceUrl } from '../../lib/format';
import { LinkRow, Section } from './parts';

function relayText(count: number): string {
  if (count === 0) return 'public relays (development)';
  return `${count} relay${count > 1 ? 's' : ''}`;
}

// The native side's text for a build made without an update key: it never checks, so nothing
// failed and there is nothing to check.
export const NO_UPDATE_CHECKS = 'This build does not check for updates';

function updateLine(state: AppState): string {
  if (state.update_ready) return `Tarvo ${state.update_ready} is downloaded — restart to update`;
  if (state.update_checking) return 'Checking for updates…';
  if (state.update_error === NO_UPDATE_CHECKS) return NO_UPDATE_CHECKS;
  if (state.update_error) return `Update check failed: ${state.update_error}`;
  return 'Updates install automatically';
}

export function AboutSection({ state, notify }: { state: AppState; notify: Notify }) {
  const api = useApi();
  const [copied, copy] = useCopy();
  const host = hostText(state.api_base);
  const ignore = () => undefined;

  const check = async () => {
    try {
      const version = await api.checkForUpdates();
      if (version) notify(`Tarvo ${version} downloaded — restart to update`, 'success');
      else notify("You're on the latest version", 'info');
    } catch (err) {
      notify(`Update check failed: ${errorText(err)}`, 'error');
    }
  };

  return (
    <Section label="About">
      <div class="setting-row about-row">
        <div class="setting-text">
          <div class="setting-title">Tarvo {state.version}</div>
          <div class="setting-line">
            {[state.node_ready ? 'Engine running' : 'Engine starting', relayText(state.relays.length), host].join(' · ')}
          </div>
          <div class="setting-line update-line">{updateLine(state)}</div>
        </div>
        {state.update_ready ? (
          <Button size="small" variant="primary" onClick={() => void api.restartToUpdate().catch(ignore)}>
            Restart to update
          </Button>
        ) : (
          state.update_error !== NO_UPDATE_CHECKS && (
            <Button size="small" loading={state.update_checking} onClick={() => void check()}>
              Check for updates
            </Button>
          )
        )}
      </div>
      <div class="setting-row">
        <div class="setting-text">
          <div class="setting-title">Device ID</div>
          <div class="setting-line device-id selectable" title={state.endpoint_id}>
            {state.endpoint_id.slice(0, 20)}…
          </div>
        </div>
        <IconButton label={copied ? 'Copied' : 'Copy device ID'} onClick={() => copy(state.endpoint_id)}>
          {copied ? <CheckIcon size={15} /> : <CopyIcon size={15} />}
        </IconButton>
      </div>
      <LinkRow
        title="Get Tarvo for another device"
        line={`${host}/download`}
        onOpen={() => void api.openUrl(serviceUrl(state.api_base, '/download')).catch(ignore)}
      />
    </Section>
  );
}
