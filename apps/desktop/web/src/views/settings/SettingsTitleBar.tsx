import { useApi } from '../../app/ApiContext';
import { IconButton } from '../../components/IconButton';
import { CloseIcon, MarkIcon } from '../../components/icons';

export function SettingsTitleBar({ platform }: { platform: string }) {
  const api = useApi();
  const mac = platform === 'macos';
  return (
    <div class={`title-bar${mac ? ' is-mac' : ''}`} data-drag-region="">
      <MarkIcon size={18} />
      <span class="title-bar-text display-title">Settings</span>
      {!mac && (
        <IconButton label="Close" class="title-bar-close" onClick={() => void api.closeWindow().catch(() => undefined)}>
          <CloseIcon size={15} />
        </IconButton>
      )}
    </div>
  );
}
