import { useEffect } from 'preact/hooks';
import type { Api } from '../api/facade';
import type { ViewName } from './selectView';

// An open context menu handles Escape first and marks the event, so the
// window stays open; the popover hides regardless.
export function useShortcuts(api: Api, view: ViewName): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const ignore = () => undefined;
      if (mod && (e.key === 'w' || e.key === 'W')) {
        if (view !== 'popover') {
          e.preventDefault();
          api.closeWindow().catch(ignore);
        }
        return;
      }
      if (mod && e.key === ',') {
        e.preventDefault();
        api.openSettingsWindow().catch(ignore);
        return;
      }
      if (e.key === 'Escape') {
        if (view === 'popover') api.hidePopover().catch(ignore);
        else if (!e.defaultPrevented) api.closeWindow().catch(ignore);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [api, view]);
}
