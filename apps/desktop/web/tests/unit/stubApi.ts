import { vi } from 'vitest';
import { createApi } from '../../src/api/facade';
import { readFlags, sampleState } from '../../src/api/mock/sample';
import { Listeners } from '../../src/api/transport';
import type { AppState } from '../../src/api/types';

type Handler = (args: Record<string, unknown>) => unknown;

// A facade over a scripted transport: each command answers from `handlers`
// (a thrown error becomes a rejection), and tests push events with `emit`.
export function stubApi(handlers: Record<string, Handler> = {}, opts: { startSignInAtOnce?: boolean } = {}) {
  const listeners = new Listeners();
  const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    const handler = handlers[name];
    return handler ? handler(args) : null;
  });
  const api = createApi({ invoke, listen: (name, h) => listeners.add(name, h) }, opts);
  const calls = (name: string) => invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args);
  return { api, invoke, calls, emit: (name: string, payload: unknown) => listeners.emit(name, payload) };
}

export function fixtureState(query = '', change: (s: AppState) => void = () => undefined): AppState {
  const s = sampleState(readFlags(query), 1_700_000_000_000);
  change(s);
  return s;
}
