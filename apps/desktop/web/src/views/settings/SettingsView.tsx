import type { AppState } from '../../api/types';
import type { Notify } from '../../app/useToasts';
import { AboutSection } from './AboutSection';
import { AccountSection } from './AccountSection';
import { DeviceSection } from './DeviceSection';
import { UsageSection } from './UsageSection';

// Relay usage is the account's: a signed-out device has none to show.
export function SettingsView({ state, notify }: { state: AppState; notify: Notify }) {
  return (
    <main class="settings">
      <AccountSection state={state} />
      <DeviceSection state={state} notify={notify} />
      {state.logged_in && <UsageSection state={state} />}
      <AboutSection state={state} notify={notify} />
    </main>
  );
}
