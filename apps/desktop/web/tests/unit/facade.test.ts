import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridgeTransport, inShell } from '../../src/api/bridge';
import { createApi } from '../../src/api/facade';
import type { DragDropEvent } from '../../src/api/types';

type Cb = (...args: never[]) => void;

// A stand-in for qwebchannel.js and the shell's `tarvo` object.
function installChannel(answer: (name: string, args: unknown) => [boolean, string]) {
  const replies: Cb[] = [];
  const events: Cb[] = [];
  const sent: { id: number; name: string; args: unknown }[] = [];
  const tarvo = {
    call(id: number, name: string, args: string) {
      sent.push({ id, name, args: JSON.parse(args) });
      const [ok, json] = answer(name, JSON.parse(args));
      queueMicrotask(() => replies.forEach((cb) => (cb as (i: number, o: boolean, j: string) => void)(id, ok, json)));
    },
    reply: { connect: (cb: Cb) => replies.push(cb) },
    event: { connect: (cb: Cb) => events.push(cb) },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = class {
    constructor(_t: unknown, ready: (ch: { objects: { tarvo: typeof tarvo } }) => void) {
      setTimeout(() => ready({ objects: { tarvo } }), 0);
    }
  } as unknown as typeof window.QWebChannel;
  const fire = (name: string, payload: string) =>
    events.forEach((cb) => (cb as (n: string, p: string) => void)(name, payload));
  return { sent, fire };
}

afterEach(() => {
  delete window.qt;
  delete window.QWebChannel;
});

describe('page bridge', () => {
  it('is used only when the shell transport exists', () => {
    expect(inShell()).toBe(false);
    installChannel(() => [true, 'null']);
    expect(inShell()).toBe(true);
  });

  it('sends commands with their argument keys and maps replies', async () => {
    const { sent } = installChannel((name) =>
      name === 'send_files' ? [true, '"0123456789abcdef0123456789abcdef"'] : [false, '"bad device id"'],
    );
    const api = createApi(createBridgeTransport());
    await expect(api.sendFiles(['/a'], 'dev')).resolves.toBe('0123456789abcdef0123456789abcdef');
    await expect(api.contactRequest('a@b.co')).rejects.toThrow('bad device id');
    await expect(api.setContactFolder('u1', null)).rejects.toThrow('bad device id');
    expect(sent.map(({ name, args }) => [name, args])).toEqual([
      ['send_files', { paths: ['/a'], deviceId: 'dev' }],
      ['contact_request', { email: 'a@b.co', note: null }],
      ['set_contact_folder', { userId: 'u1', path: null }],
    ]);
    expect(new Set(sent.map((s) => s.id)).size).toBe(3);
  });

  it('keeps an unreadable rejection as its raw text', async () => {
    installChannel(() => [false, 'not json']);
    const api = createApi(createBridgeTransport());
    await expect(api.logout()).rejects.toThrow('not json');
  });

  it.each([
    [['/a', '/b'], ['/a', '/b']],
    ['/only', ['/only']],
    [null, []],
  ])('turns a dialog answer %j into %j', async (answer, list) => {
    const { sent } = installChannel(() => [true, JSON.stringify(answer)]);
    const api = createApi(createBridgeTransport());
    await expect(api.pickFiles({ title: 'Pick' })).resolves.toEqual(list);
    expect(sent[0].args).toEqual({ multiple: true, directory: false, title: 'Pick' });
  });

  it('delivers events by name until unsubscribed, and maps drag-and-drop', async () => {
    const { fire } = installChannel(() => [true, 'null']);
    const api = createApi(createBridgeTransport());
    const fatal = vi.fn();
    const drags: DragDropEvent[] = [];
    const off = api.onFatal(fatal);
    api.onDragDrop((e) => drags.push(e));
    Object.defineProperty(window, 'devicePixelRatio', { value: 2, configurable: true });
    await new Promise((resolve) => setTimeout(resolve, 0)); // the channel connects

    fire('tarvo://fatal', '"boom"');
    fire('tarvo://state', '{not json');
    fire('shell://drag-drop', JSON.stringify({ type: 'over', x: 100, y: 50, paths: [] }));
    fire('shell://drag-drop', JSON.stringify({ type: 'drop', x: 10, y: 4, paths: ['/x', 3] }));
    fire('shell://drag-drop', JSON.stringify({ type: 'leave', x: 0, y: 0, paths: [] }));
    fire('shell://drag-drop', JSON.stringify({ type: 'wobble' }));
    off();
    fire('tarvo://fatal', '"again"');

    expect(fatal.mock.calls).toEqual([['boom']]);
    expect(drags).toEqual([
      { type: 'over', x: 50, y: 25 },
      { type: 'drop', x: 5, y: 2, paths: ['/x'] },
      { type: 'leave' },
    ]);
  });

  it('rejects calls when the page bridge script is missing', async () => {
    window.qt = { webChannelTransport: {} };
    const api = createApi(createBridgeTransport());
    await expect(api.getState()).rejects.toThrow('page bridge unavailable');
  });
});
