export function Toggle({ value, label, onChange }: { value: boolean; label: string; onChange(next: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      class="toggle"
      aria-checked={value ? 'true' : 'false'}
      aria-label={label}
      onClick={() => onChange(!value)}
    >
      <span class="toggle-knob" />
    </button>
  );
}
