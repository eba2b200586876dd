import { useEffect, useState } from 'preact/hooks';
import type { AppState } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { Button } from '../../components/Button';
import { Toggle } from '../../components/Toggle';
import { reasonText } from '../../lib/errors';
import { SettingRow, Section } from './parts';

// The text after the last separator; a path ending in one names nothing.
const folderName = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

export function DeviceSection({ state, notify }: { state: AppState; notify: Notify }) {
  const api = useApi();
  const [name, setName] = useState(state.device_name);
  const [saving, setSaving] = useState(false);
  const [folderProblem, setFolderProblem] = useState<string | null>(null);
  const trimmed = name.trim();
  const ignore = () => undefined;
  // A failed receive may have met a folder that no longer takes files.
  const failedReceives = state.transfers.filter((t) => t.direction === 'receive' && t.status.state === 'failed').length;

  useEffect(() => {
    let live = true;
    const check = () =>
      void api.checkDownloadDir().then((problem) => live && setFolderProblem(problem), ignore);
    check();
    // The window brought forward again: the folder may have changed meanwhile.
    window.addEventListener('focus', check);
    return () => {
      live = false;
      window.removeEventListener('focus', check);
    };
  }, [api, state.download_dir, failedReceives]);

  const save = async () => {
    setSaving(true);
    try {
      await api.setDeviceName(trimmed);
      // The field shows the name as saved.
      setName(trimmed);
      notify('Device renamed', 'success');
    } catch (err) {
      notify(reasonText(err), 'error');
    } finally {
      setSaving(false);
    }
  };

  const changeFolder = async () => {
    const [folder] = await api.pickFiles({ multiple: false, directory: true, title: 'Where should received files go?' });
    if (!folder) return;
    // A folder that cannot take files is refused, and the person is told why.
    try {
      await api.setDownloadDir(folder);
    } catch (err) {
      return notify(reasonText(err), 'error');
    }
    notify(`Received files now go to ${folderName(folder)}`, 'success');
  };

  const setAutostart = (enabled: boolean) =>
    void api.setAutostart(enabled).catch((err) => notify(reasonText(err), 'error'));

  return (
    <Section label="This device">
      <div class="setting-row name-row">
        <label class="setting-title" for="device-name">
          Device name
        </label>
        <div class="name-edit">
          <input
            id="device-name"
            type="text"
            aria-label="Device name"
            spellcheck={false}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !saving) void save();
            }}
          />
          <Button
            size="small"
            variant="primary"
            loading={saving}
            disabled={trimmed === '' || trimmed === state.device_name}
            onClick={() => void save()}
          >
            Save
          </Button>
        </div>
      </div>
      <SettingRow
        title="Received files go to"
        line={
          <>
            <span title={state.download_dir}>{state.download_dir}</span>
            {folderProblem && (
              <span class="folder-problem" role="alert">
                Tarvo can't save received files here: {folderProblem}. Choose another folder.
              </span>
            )}
          </>
        }
      >
        <Button size="small" onClick={() => void changeFolder().catch(ignore)}>
          Change
        </Button>
      </SettingRow>
      <SettingRow
        title="Start Tarvo at login"
        line={`Stays in the ${state.platform === 'macos' ? 'menu bar' : 'system tray'} so files can arrive any time`}
      >
        <Toggle value={state.autostart} label="Start at login" onChange={setAutostart} />
      </SettingRow>
      <SettingRow title="Notifications" line="When files arrive or a transfer finishes">
        <Toggle
          value={state.notifications}
          label="Notifications"
          onChange={(enabled) => void api.setNotifications(enabled).catch(ignore)}
        />
      </SettingRow>
      <p class="settings-help">Right-click a person to give their files a folder of their own.</p>
    </Section>
  );
}
