import type { Page } from 'playwright-core';
import type { Call } from './browser';

export type Reply = { ok: boolean; value: unknown };

// Stands in for the native shell behind the page bridge: answers each
// command from `replies` (default: success with null), records every call,
// gives the window's look when one is set, and lets a test push events and
// new looks. Runs before any page script.
export async function withFakeShell(page: Page, replies: Record<string, Reply>, look?: object): Promise<void> {
  await page.addInitScript(([table, initialLook]: [Record<string, Reply>, object | undefined]) => {
    type Cb = (...args: unknown[]) => void;
    const signal = () => {
      const cbs: Cb[] = [];
      return { connect: (cb: Cb) => cbs.push(cb), fire: (...args: unknown[]) => cbs.forEach((cb) => cb(...args)) };
    };
    const reply = signal();
    const event = signal();
    const lookChanged = signal();
    const shell = {
      calls: [] as { name: string; args: unknown }[],
      replies: table,
      emit: (name: string, payload: unknown) => event.fire(name, JSON.stringify(payload)),
      setLook: (value: object) => lookChanged.fire(JSON.stringify(value)),
    };
    Object.assign(window, {
      __shell: shell,
      qt: { webChannelTransport: {} },
      QWebChannel: class {
        constructor(_t: unknown, ready: (ch: unknown) => void) {
          const tarvo = {
            reply,
            event,
            ...(initialLook ? { look: JSON.stringify(initialLook), look_changed: lookChanged } : {}),
            call(id: number, name: string, args: string) {
              shell.calls.push({ name, args: JSON.parse(args) });
              const r = shell.replies[name] ?? { ok: true, value: null };
              setTimeout(() => reply.fire(id, r.ok, JSON.stringify(r.value)), 5);
            },
          };
          setTimeout(() => ready({ objects: { tarvo } }), 0);
        }
      },
    });
  }, [replies, look] as [Record<string, Reply>, object | undefined]);
}

export const ok = (value: unknown): Reply => ({ ok: true, value });
export const fail = (text: string): Reply => ({ ok: false, value: text });

export async function shellCalls(page: Page, name?: string): Promise<Call[]> {
  const calls = (await page.evaluate('window.__shell.calls')) as Call[];
  return name ? calls.filter((c) => c.name === name) : calls;
}

export async function shellEmit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(([n, p]) => (window as unknown as { __shell: { emit(n: string, p: unknown): void } }).__shell.emit(n as string, p), [
    name,
    payload,
  ] as const);
}

export async function shellSetLook(page: Page, look: object): Promise<void> {
  await page.evaluate((l) => (window as unknown as { __shell: { setLook(l: object): void } }).__shell.setLook(l), look);
}

export async function setReply(page: Page, name: string, reply: Reply): Promise<void> {
  await page.evaluate(([n, r]) => {
    (window as unknown as { __shell: { replies: Record<string, unknown> } }).__shell.replies[n as string] = r;
  }, [name, reply] as const);
}
