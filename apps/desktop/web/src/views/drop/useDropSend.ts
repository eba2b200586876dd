import type { DeviceView } from '../../api/types';
import { useApi } from '../../app/ApiContext';
import type { Notify } from '../../app/useToasts';
import { errorText } from '../../lib/errors';
import { isPhotoOrVideo } from './dropText';
import type { DropTarget } from './resolveDropTarget';

export type PickKind = 'photos' | 'files' | 'folder';

export function useDropSend(target: DropTarget | undefined, chosen: DeviceView | undefined, notify: Notify) {
  const api = useApi();

  const sendPaths = async (paths: string[]) => {
    if (paths.length === 0) return;
    if (!chosen) {
      const who = target?.name ?? 'This contact';
      notify(`${who} hasn't opened Tarvo on any device yet — ask them to install it and sign in.`, 'error');
      return;
    }
    try {
      await api.sendFiles(paths, chosen.id);
    } catch (err) {
      notify(`Could not start: ${errorText(err)}`, 'error');
    }
  };

  const pickAndSend = async (kind: PickKind) => {
    const name = target?.name ?? '';
    let paths: string[];
    try {
      paths =
        kind === 'folder'
          ? await api.pickFiles({ multiple: false, directory: true, title: `Choose a folder to send to ${name}` })
          : await api.pickFiles({
              multiple: true,
              directory: false,
              title: kind === 'photos' ? `Choose photos or videos to send to ${name}` : `Choose files to send to ${name}`,
            });
    } catch {
      return;
    }
    if (kind === 'photos') {
      const kept = paths.filter(isPhotoOrVideo);
      if (paths.length > 0 && kept.length === 0) {
        notify('None of those are photos or videos — use Send Files… for other types.');
        return;
      }
      paths = kept;
    }
    await sendPaths(paths);
  };

  return { sendPaths, pickAndSend };
}
