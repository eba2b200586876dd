import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { Knock } from '../api/types';

const KNOCK_MS = 20000;

// Holds the latest announced transfer for 20 s; a newer one starts its own 20 s.
export function useKnock(): { knock: Knock | null; showKnock(k: Knock): void; dismissKnock(): void } {
  const [knock, setKnock] = useState<Knock | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const dismissKnock = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
    setKnock(null);
  }, []);

  const showKnock = useCallback(
    (k: Knock) => {
      clearTimeout(timer.current);
      setKnock(k);
      timer.current = setTimeout(dismissKnock, KNOCK_MS);
    },
    [dismissKnock],
  );

  useEffect(() => () => clearTimeout(timer.current), []);

  return { knock, showKnock, dismissKnock };
}
