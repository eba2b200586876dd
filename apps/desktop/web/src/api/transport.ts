import type { Unsubscribe } from './types';

// What the facade needs from whatever carries commands and events.
export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unsubscribe;
}

// Keeps event handlers by name for a transport.
export class Listeners {
  private byName = new Map<string, Set<(payload: unknown) => void>>();

  add(name: string, handler: (payload: unknown) => void): Unsubscribe {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  emit(name: string, payload: unknown): void {
    for (const handler of [...(this.byName.get(name) ?? [])]) handler(payload);
  }
}
