import type { Knock } from '../../api/types';
import { IconButton } from '../../components/IconButton';
import { ArrowDownIcon, CloseIcon, RefreshIcon } from '../../components/icons';
import { formatSize } from '../../lib/format';

export function KnockBanner({ knock, sender, onDismiss }: { knock: Knock; sender: string; onDismiss(): void }) {
  return (
    <div class="banner knock-banner" role="status">
      <ArrowDownIcon size={16} />
      <span class="banner-text">
        <b>{sender}</b> is sending you {knock.root_name || 'files'} ({formatSize(knock.total_bytes)})
      </span>
      <IconButton label="Dismiss" onClick={onDismiss}>
        <CloseIcon size={14} />
      </IconButton>
    </div>
  );
}

export function UpdateBanner({ version, onRestart }: { version: string; onRestart(): void }) {
  return (
    <div class="banner update-banner">
      <RefreshIcon size={16} />
      <span class="banner-text">
        <b>Tarvo {version}</b> is ready to install
      </span>
      <button type="button" class="link-btn" onClick={onRestart}>
        Restart
      </button>
    </div>
  );
}
