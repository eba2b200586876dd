import type { AppState } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import { IconButton } from '../../components/IconButton';
import { GearIcon } from '../../components/icons';

function status(state: AppState): { tone: string; tip: string } {
  if (!state.logged_in) return { tone: 'off', tip: 'Signed out' };
  return state.directory_online ? { tone: 'ok', tip: 'Connected' } : { tone: 'warn', tip: 'Reconnecting…' };
}

export function PopoverHeader({ state }: { state: AppState }) {
  const api = useApi();
  const { tone, tip } = status(state);
  return (
    <header class="popover-header">
      <IconButton label="Settings" onClick={() => api.openSettingsWindow().catch(() => undefined)}>
        <GearIcon size={17} />
      </IconButton>
      <h1 class="display-title">Tarvo</h1>
      <span class="status-dot-wrap">
        <span class={`status-dot tone-${tone}`} title={tip} aria-label={tip} role="img" />
      </span>
    </header>
  );
}
