import type { Api } from '../../api/facade';
import type { ContactView, DeviceView } from '../../api/types';
import type { Notify } from '../../app/useToasts';
import type { MenuItem } from '../../components/ContextMenu';
import { BlockIcon, CheckIcon, FilesIcon, InboxIcon, RefreshIcon, TrashIcon } from '../../components/icons';
import { reasonText } from '../../lib/errors';
import { lastPathPart } from '../../lib/format';
import type { RunAction } from './useRunAction';

interface Ctx {
  api: Api;
  notify: Notify;
  runAction: RunAction;
}

const ignore = () => undefined;

export function contactMenu(c: ContactView, open: () => void, { api, notify, runAction }: Ctx): MenuItem[] {
  const { id, name } = c.user;
  const chooseFolder = async () => {
    const [folder] = await api.pickFiles({ multiple: false, directory: true, title: `Where should ${name}'s files go?` });
    if (!folder) return;
    // A folder that cannot take files is refused, and the person is told why.
    try {
      await api.setContactFolder(id, folder);
    } catch (err) {
      return notify(reasonText(err), 'error');
    }
    notify(`${name}'s files now go to ${lastPathPart(folder)}`, 'success');
  };
  const items: MenuItem[] = [
    { label: 'Send files…', icon: <FilesIcon size={15} />, action: open },
    { label: 'Save their files to…', icon: <InboxIcon size={15} />, action: () => void chooseFolder().catch(ignore) },
  ];
  if (c.folder) {
    items.push({
      label: 'Use the default folder',
      icon: <RefreshIcon size={15} />,
      action: () => void api.setContactFolder(id, null).catch(ignore),
    });
  }
  items.push(
    c.auto_accept
      ? {
          label: 'Ask before receiving',
          icon: <InboxIcon size={15} />,
          action: () =>
            void runAction(id, () => api.setAutoAccept(id, false), `You'll be asked before ${name}'s files start`),
        }
      : {
          label: 'Accept files automatically',
          icon: <CheckIcon size={15} />,
          action: () => void runAction(id, () => api.setAutoAccept(id, true), `${name}'s files will start without asking`),
        },
    { kind: 'separator' },
    {
      label: 'Remove…',
      icon: <TrashIcon size={15} />,
      action: () => void runAction(id, () => api.contactAction(id, 'remove'), `${name} removed`),
    },
    {
      label: 'Block…',
      icon: <BlockIcon size={15} />,
      danger: true,
      action: () => void runAction(id, () => api.contactAction(id, 'block'), `${name} blocked`),
    },
  );
  return items;
}

export function deviceMenu(d: DeviceView, open: () => void, { api, runAction }: Ctx): MenuItem[] {
  return [
    { label: 'Send files…', icon: <FilesIcon size={15} />, action: open },
    { kind: 'separator' },
    {
      label: 'Remove from my account…',
      icon: <TrashIcon size={15} />,
      danger: true,
      action: () => void runAction(d.id, () => api.removeDevice(d.id), `${d.name} removed`),
    },
  ];
}

export function invitationMenu(c: ContactView, { api, runAction }: Ctx): MenuItem[] {
  const { id } = c.user;
  return [{ label: 'Cancel invitation', action: () => void runAction(id, () => api.contactAction(id, 'remove')) }];
}
