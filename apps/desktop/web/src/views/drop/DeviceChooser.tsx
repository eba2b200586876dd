import type { DeviceView } from '../../api/types';

export function DeviceChooser({
  devices,
  chosenId,
  onChoose,
}: {
  devices: DeviceView[];
  chosenId: string | undefined;
  onChoose(id: string): void;
}) {
  return (
    <div class="device-chooser" role="listbox" aria-label="Devices">
      {devices.map((d) => (
        <button
          key={d.id}
          type="button"
          role="option"
          class="device-option"
          aria-selected={d.id === chosenId ? 'true' : 'false'}
          onClick={() => onChoose(d.id)}
        >
          <span class={`presence-dot${d.online ? ' is-online' : ''}`} />
          <span class="device-option-name">{d.name}</span>
          {!d.online && <span class="muted"> · offline</span>}
        </button>
      ))}
    </div>
  );
}
