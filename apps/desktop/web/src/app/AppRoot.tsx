import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Api } from '../api/facade';
import type { AppState } from '../api/types';
import { ToastList } from '../components/ToastList';
import { reasonText } from '../lib/errors';
import { DropView } from '../views/drop/DropView';
import { PopoverView } from '../views/popover/PopoverView';
import { SettingsTitleBar } from '../views/settings/SettingsTitleBar';
import { SettingsView } from '../views/settings/SettingsView';
import { ApiContext } from './ApiContext';
import { selectView } from './selectView';
import { useKnock } from './useKnock';
import { useShortcuts } from './useShortcuts';
import { useToasts } from './useToasts';
import { Waiting } from './Waiting';

const POLL_MS = 1000;

export function AppRoot({ api, search, inShell }: { api: Api; search: string; inShell: boolean }) {
  const { view, target } = useMemo(() => selectView(search), [search]);
  const [state, setState] = useState<AppState | null>(null);
  const { toasts, showToast, dismiss } = useToasts();
  const { knock, showKnock, dismissKnock } = useKnock();

  useEffect(() => {
    const body = document.body.dataset;
    body.window = view;
    body.shell = inShell ? '1' : '0';
    body.platform = state?.platform ?? '';
  }, [view, inShell, state?.platform]);

  useEffect(() => {
    let live = true;
    const setTransfers = (transfers: AppState['transfers']) => {
      if (live) setState((s) => (s ? { ...s, transfers } : s));
    };
    api.getState().then(
      (s) => live && setState(s),
      (err) => live && showToast(reasonText(err), 'error'),
    );
    const offs = [
      api.onState((s) => live && setState(s)),
      api.onTransfers(setTransfers),
      api.onKnock((k) => live && showKnock(k)),
      api.onFatal((text) => live && showToast(`Engine error: ${text}`, 'error')),
    ];
    const poll = setInterval(() => {
      api.listTransfers().then(setTransfers, () => undefined);
    }, POLL_MS);
    return () => {
      live = false;
      clearInterval(poll);
      for (const off of offs) off();
    };
  }, [api, showToast, showKnock]);

  useShortcuts(api, view);

  useEffect(() => {
    const suppress = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', suppress);
    return () => document.removeEventListener('contextmenu', suppress);
  }, []);

  return (
    <ApiContext.Provider value={api}>
      {state === null ? (
        <Waiting />
      ) : (
        <>
          {view === 'popover' && (
            <PopoverView state={state} knock={knock} onDismissKnock={dismissKnock} notify={showToast} />
          )}
          {view === 'drop' && <DropView state={state} targetKey={target} notify={showToast} />}
          {view === 'settings' && (
            <div class="settings-window">
              <SettingsTitleBar platform={state.platform} />
              <SettingsView state={state} notify={showToast} />
            </div>
          )}
          <ToastList toasts={toasts} onDismiss={dismiss} />
        </>
      )}
    </ApiContext.Provider>
  );
}
