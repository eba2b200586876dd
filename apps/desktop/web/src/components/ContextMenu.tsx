import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export type MenuItem =
  | { kind?: 'action'; label: string; icon?: ComponentChildren; danger?: boolean; action(): void }
  | { kind: 'separator' }
  | { kind: 'header'; label: string };

const EDGE = 8;

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    setPos({
      left: Math.max(EDGE, Math.min(x, window.innerWidth - width - EDGE)),
      top: Math.max(EDGE, Math.min(y, window.innerHeight - height - EDGE)),
    });
    el.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, [x, y]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        // Marked so the window-level Escape knows a menu took it.
        e.preventDefault();
        onClose();
      }
    };
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onBlur = () => onClose();
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress, true);
    window.addEventListener('blur', onBlur);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [onClose]);

  const moveFocus = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const actions = Array.from(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    if (actions.length === 0) return;
    const at = actions.indexOf(document.activeElement as HTMLElement);
    const step = e.key === 'ArrowDown' ? 1 : -1;
    actions[(at + step + actions.length) % actions.length].focus();
  };

  return (
    <div ref={ref} class="context-menu" role="menu" style={{ left: `${pos.left}px`, top: `${pos.top}px` }} onKeyDown={moveFocus}>
      {items.map((item, i) => {
        if (item.kind === 'separator') return <div key={i} class="menu-separator" role="separator" />;
        if (item.kind === 'header') return <div key={i} class="menu-header">{item.label}</div>;
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            class={`menu-item${item.danger ? ' is-danger' : ''}`}
            onClick={() => {
              onClose();
              item.action();
            }}
          >
            {item.icon && <span class="menu-icon">{item.icon}</span>}
            {item.label}
          </button>
        );
      })}
    </div>
  );
}
