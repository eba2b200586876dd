import { Listeners, type Transport } from './transport';
import { applyWindowLook } from './windowLook';

// The shell injects qwebchannel.js, which defines QWebChannel, and exposes
// window.qt.webChannelTransport. Outside the shell neither exists.
interface QtSignal<A extends unknown[]> {
  connect(callback: (...args: A) => void): void;
}

interface TarvoObject {
  call(id: number, name: string, args: string): void;
  reply: QtSignal<[number, boolean, string]>;
  event: QtSignal<[string, string]>;
  // The window's look as JSON text, with its change signal.
  look?: string;
  look_changed?: QtSignal<[string]>;
}

interface QWebChannelCtor {
  new (transport: unknown, ready: (channel: { objects: { tarvo: TarvoObject } }) => void): unknown;
}

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown };
    QWebChannel?: QWebChannelCtor;
  }
}

export function inShell(): boolean {
  return Boolean(window.qt?.webChannelTransport);
}

function parse(json: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(json) };
  } catch {
    return { ok: false };
  }
}

export function createBridgeTransport(): Transport {
  const listeners = new Listeners();
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  let nextId = 1;

  const onReply = (id: number, ok: boolean, json: string) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    const parsed = parse(json);
    if (ok && parsed.ok) entry.resolve(parsed.value);
    else if (ok) entry.reject(new Error(`unreadable reply: ${json}`));
    else entry.reject(new Error(parsed.ok && typeof parsed.value === 'string' ? parsed.value : json));
  };

  const onEvent = (name: string, payload: string) => {
    const parsed = parse(payload);
    if (parsed.ok) listeners.emit(name, parsed.value);
  };

  const object = new Promise<TarvoObject>((resolve, reject) => {
    const Channel = window.QWebChannel;
    if (!Channel) {
      reject(new Error('page bridge unavailable'));
      return;
    }
    new Channel(window.qt?.webChannelTransport, (channel) => {
      const tarvo = channel.objects.tarvo;
      tarvo.reply.connect(onReply);
      tarvo.event.connect(onEvent);
      if (typeof tarvo.look === 'string') applyWindowLook(tarvo.look);
      tarvo.look_changed?.connect((look) => applyWindowLook(look));
      resolve(tarvo);
    });
  });

  return {
    invoke(name, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        object.then(
          (tarvo) => tarvo.call(id, name, JSON.stringify(args)),
          (err: Error) => {
            pending.delete(id);
            reject(err);
          },
        );
      });
    },
    listen: (name, handler) => listeners.add(name, handler),
  };
}
