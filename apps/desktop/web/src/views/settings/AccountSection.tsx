import type { AppState } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import { Avatar } from '../../components/Avatar';
import { Button } from '../../components/Button';
import { MarkIcon } from '../../components/icons';
import { hostText, serviceUrl } from '../../lib/format';
import { LinkRow, Section } from './parts';

export function AccountSection({ state }: { state: AppState }) {
  const api = useApi();
  const user = state.user;
  const ignore = () => undefined;
  const open = (page: string) => void api.openUrl(serviceUrl(state.api_base, page)).catch(ignore);
  const tray = state.platform === 'macos' ? 'menu bar' : 'system tray';
  return (
    <Section label="Account">
      {state.logged_in ? (
        <div class="setting-row account-row">
          <Avatar name={user?.name || '?'} />
          <div class="setting-text">
            <div class="setting-title">{user?.name ?? ''}</div>
            <div class="setting-line">{user?.email ?? ''}</div>
          </div>
          <Button size="small" onClick={() => void api.logout().catch(ignore)}>
            Sign out
          </Button>
        </div>
      ) : (
        <div class="setting-row account-row is-signed-out">
          <span class="row-glyph">
            <MarkIcon size={20} />
          </span>
          <div class="setting-text">
            <div class="setting-title">Not signed in</div>
            <div class="setting-line">Sign in from Tarvo in the {tray} to see your devices and people.</div>
          </div>
        </div>
      )}
      {/* The account's pages need an account: signed out there is nothing to manage yet. */}
      {state.logged_in && (
        <LinkRow
          title="Devices & invites"
          line={`Manage your devices and invite colleagues on ${hostText(state.api_base)}`}
          onOpen={() => open('/account')}
        />
      )}
      {user?.is_admin === true && (
        <LinkRow title="Admin dashboard" line="Users, limits, relays and usage" onOpen={() => open('/admin')} />
      )}
    </Section>
  );
}
