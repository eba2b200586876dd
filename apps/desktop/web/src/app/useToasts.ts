import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

export type ToastKind = 'error' | 'success' | 'info';

export interface Toast {
  id: number;
  text: string;
  kind?: ToastKind;
}

export type Notify = (text: string, kind?: ToastKind) => void;

const ERROR_MS = 7000;
const OTHER_MS = 3500;

export function useToasts(): { toasts: Toast[]; showToast: Notify; dismiss(id: number): void } {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const showToast = useCallback<Notify>(
    (text, kind) => {
      const id = nextId.current++;
      // Keep the two newest so that at most three show.
      setToasts((list) => [...list.slice(-2), { id, text, kind }]);
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), kind === 'error' ? ERROR_MS : OTHER_MS),
      );
    },
    [dismiss],
  );

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const timer of all.values()) clearTimeout(timer);
      all.clear();
    };
  }, []);

  return { toasts, showToast, dismiss };
}
