import type { ComponentChildren } from 'preact';
import { ExternalIcon } from '../../components/icons';

export function Section({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <section class="settings-section">
      <h2 class="section-label">{label}</h2>
      <div class="settings-group">{children}</div>
    </section>
  );
}

export function SettingRow({ title, line, children }: { title: string; line?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-title">{title}</div>
        {line !== undefined && <div class="setting-line">{line}</div>}
      </div>
      {children && <div class="setting-control">{children}</div>}
    </div>
  );
}

export function LinkRow({ title, line, onOpen }: { title: string; line: string; onOpen(): void }) {
  return (
    <button type="button" class="setting-row link-row" onClick={onOpen}>
      <div class="setting-text">
        <div class="setting-title">{title}</div>
        <div class="setting-line">{line}</div>
      </div>
      <ExternalIcon size={15} />
    </button>
  );
}
