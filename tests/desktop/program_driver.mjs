// Drives tarvo-desktop as a person would, for tests run with node --experimental-websocket inside
// `run-hermetic --session`: the local directory service, programs with homes of their own, and their pages
// over the web engine's debugging protocol, one connection per page. Reads TARVO_DESKTOP_BIN,
// TARVO_DIRECTORY_BIN, TARVO_FAKE_BIN_DIR and TARVO_SCREENSHOT_DIR.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const screenshots = env('TARVO_SCREENSHOT_DIR');
export const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-desktop-run-'));
export const children = [];
const sockets = [];
const cleanUps = [];
let overall;

// Work to do at the end, passed or failed, before the folder goes.
export const atEnd = (fn) => cleanUps.push(fn);

// Runs a test's body once, then ends the process with its outcome. Every wait has its own limit;
// the overall one only stops a run that hangs somewhere unforeseen.
export function runTest(name, body) {
  overall = setTimeout(() => fail(new Error(`the run took longer than 150 s`)), 150_000);
  body().then(
    () => {
      for (const s of sockets) s.close();
      cleanUp();
      console.log(`${name}: passed`);
      process.exit(0);
    },
    (err) => fail(err),
  );
}

function fail(err) {
  console.error(err);
  for (const c of children) {
    const log = c.logFile && fs.existsSync(c.logFile) ? fs.readFileSync(c.logFile, 'utf8') : '';
    if (log) console.error(`--- ${path.basename(c.logFile)}\n${log.slice(-8000)}`);
  }
  cleanUp();
  process.exit(1);
}

function cleanUp() {
  clearTimeout(overall);
  for (const fn of cleanUps) fn();
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function until(what, probe, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The directory service on a free loopback port, its base URL (printed once it listens) and its
// process.
export async function runDirectory(args = []) {
  const child = spawn(env('TARVO_DIRECTORY_BIN'), ['--db', path.join(root, 'directory.db'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`tarvo-directory ended with ${code}`)));
  });
  return { base: base.trim(), child };
}

export async function startDirectory(args = []) {
  return (await runDirectory(args)).base;
}

// One page over the debugging protocol: scripts run in the page and their values come back.
export class Page {
  static async open(target) {
    const socket = new WebSocket(target.webSocketDebuggerUrl);
    sockets.push(socket);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error(`cannot reach the page ${target.url}`));
    });
    return new Page(target.url, socket);
  }

  constructor(url, socket) {
    this.url = url;
    this.socket = socket;
    this.next = 1;
    this.waiting = new Map();
    // A page that goes (its program ended) answers nothing more.
    socket.onclose = () => {
      for (const entry of this.waiting.values()) entry.reject(new Error(`the page ${this.url} went away`));
      this.waiting.clear();
    };
    socket.onmessage = (m) => {
      const reply = JSON.parse(m.data);
      const entry = this.waiting.get(reply.id);
      if (!entry) return;
      this.waiting.delete(reply.id);
      if (reply.error) entry.reject(new Error(`${reply.error.message} (${this.url})`));
      else entry.resolve(reply.result);
    };
  }

  send(method, params = {}, limitMs = 30_000) {
    const id = this.next++;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`no answer to ${method} from ${this.url}`));
      }, limitMs);
      const done = (f) => (v) => {
        clearTimeout(timer);
        f(v);
      };
      this.waiting.set(id, { resolve: done(resolve), reject: done(reject) });
    });
  }

  // The value of a function's source called in the page with the JSON-able argument.
  async run(fn, arg = null) {
    const r = await this.send('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (r.exceptionDetails) throw new Error(`${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  text() {
    return this.run(() => document.body?.innerText ?? '');
  }

  // Waits until the page's text holds a line matching the pattern.
  async shows(what, pattern, limitMs) {
    return until(what, async () => pattern.test(await this.text()), limitMs);
  }

  // Clicks the element that the selector and the text (of its label or its content) name, once
  // there, as a click event of the page's own: a hidden popover draws no frames, so pointer input
  // through the compositor would never arrive.
  async press(what, selector, text) {
    await until(what, () =>
      this.run(
        ({ selector, text }) => {
          const el = [...document.querySelectorAll(selector)].find(
            (e) => !e.disabled && (e.getAttribute('aria-label') ?? e.textContent).includes(text),
          );
          el?.click();
          return Boolean(el);
        },
        { selector, text },
      ),
    );
  }

  // Types into an input as the page sees typing: its value, then an input event.
  type(selector, value) {
    return this.run(
      ({ selector, value }) => {
        const el = document.querySelector(selector);
        el.value = value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        return true;
      },
      { selector, value },
    );
  }

  async screenshot(name) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.mkdirSync(screenshots, { recursive: true });
    fs.writeFileSync(path.join(screenshots, `${name}.png`), Buffer.from(data, 'base64'));
  }
}

// One program with a home of its own, and its pages through the web engine's debugging port.
// `bin` may be a script that starts the program with the data folder `dataHome` itself.
export async function startProgram(
  name,
  apiBase,
  { bin = env('TARVO_DESKTOP_BIN'), dataHome = path.join(root, name, 'data'), extraEnv = {} } = {},
) {
  const home = path.join(root, name);
  const data = path.join(dataHome, 'com.vantorelle.tarvo');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(
    path.join(data, 'settings.json'),
    JSON.stringify({ api_base: apiBase, relays: [], allow_public_relays: false, hide_notice_shown: true }),
  );
  const port = await freePort();
  const logFile = path.join(root, `${name}.log`);
  const programEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    PATH: `${env('TARVO_FAKE_BIN_DIR')}:${process.env.PATH}`,
    TARVO_FAKE_XDG_OPEN_LOG: path.join(root, `${name}.opened`),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    NO_COLOR: '1',
    ...extraEnv,
  };
  const start = () => {
    const out = fs.openSync(logFile, 'a');
    const child = spawn(bin, [], { env: programEnv, stdio: ['ignore', out, out] });
    child.logFile = logFile;
    children.push(child);
    return child;
  };
  const child = start();
  await until(`${name} to run`, () => fs.readFileSync(logFile, 'utf8').includes('is running in the tray'));
  return { name, home, child, port, start, logFile, opened: programEnv.TARVO_FAKE_XDG_OPEN_LOG };
}

export const SEARCH = 'input[aria-label="Search people or enter an email"]';

// Signs in from the popover: the program opens the verification URL with the system's opener
// (the stand-in records it), and the person approves the form on that page.
export async function signIn(program, popover, email, name) {
  await popover.press(`${program.name}'s Sign in button`, 'button', 'Sign in');
  const url = await until(`${program.name} to open the verification page`, () => {
    const lines = fs.existsSync(program.opened) ? fs.readFileSync(program.opened, 'utf8').split('\n') : [];
    return lines.find((l) => l.includes('/verify?'));
  });
  const form = await (await fetch(url)).text();
  const code = /name="user_code" value="([^"]*)"/.exec(form)?.[1];
  if (!code) throw new Error(`no code in the verification form: ${form}`);
  const answer = await fetch(new URL('/verify', url), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ user_code: code, email, name, decision: 'approve' }).toString(),
  });
  const result = await answer.text();
  if (answer.status !== 200 || !/Approved/.test(result)) throw new Error(`sign-in not approved: ${result}`);
  await until(`${program.name} signed in`, () => popover.run((sel) => Boolean(document.querySelector(sel)), SEARCH));
}

// The page of a window, by the view its URL names.
export async function page(program, view) {
  const target = await until(`${program.name}'s ${view} page`, async () => {
    const list = await fetch(`http://127.0.0.1:${program.port}/json/list`).then((r) => r.json(), () => []);
    return list.find((t) => t.type === 'page' && t.url.includes(`window=${view}`));
  });
  return Page.open(target);
}

// Every signal message the page's web channel receives, kept in the page for `dropOn`;
// from the moment the page's own channel listens.
export async function recordChannel(p) {
  await until('the page’s channel', () => p.run(() => document.body?.dataset.shell === '1'));
  return p.run(() => {
    const transport = window.qt.webChannelTransport;
    const deliver = transport.onmessage;
    window.__signals = [];
    transport.onmessage = (message) => {
      const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (data.type === 1) window.__signals.push(data);
      deliver(message);
    };
    return true;
  });
}

// The signal number of the page bridge's event on the web channel: the one every event of a page
// recorded by `recordChannel` came with.
export async function bridgeEventSignal(recorded) {
  const signal = await recorded.run(
    () => window.__signals.find((s) => s.object === 'tarvo' && String(s.args?.[0]).startsWith('tarvo://'))?.signal,
  );
  assert.ok(signal !== undefined && signal !== null, 'the page heard no event of the bridge');
  return signal;
}

// Drops the paths on a drop page as the shell sends it: signals of the page bridge's event,
// "shell://drag-drop" with the paths.
export async function dropOn(drop, signal, paths) {
  for (const type of ['enter', 'over', 'drop']) {
    const payload = JSON.stringify({ type, x: 150, y: 120, paths });
    await drop.run(
      ({ signal, payload }) => {
        const data = JSON.stringify({ type: 1, object: 'tarvo', signal, args: ['shell://drag-drop', payload] });
        window.qt.webChannelTransport.onmessage({ data });
        return true;
      },
      { signal, payload },
    );
    if (type === 'over') await drop.shows('the drop ring lit', /Drop to send/);
  }
}

// Two people, each {program, popover, email, name}, sign in; the first invites the second, who
// accepts in the popover; until the second shows in the first's contacts, online.
export async function becomeContacts(first, second) {
  await Promise.all([first, second].map((p) => signIn(p.program, p.popover, p.email, p.name)));
  await first.popover.type(SEARCH, second.email);
  await first.popover.press('the invitation row', 'button', `Invite ${second.email}`);
  await second.popover.press(`${first.name}’s request`, 'button', `Accept ${first.name}`);
  await first.popover.type(SEARCH, '');
  await until(`${second.name} in the contacts, online`, () =>
    first.popover.run(
      (name) =>
        [...document.querySelectorAll('.row')].some(
          (r) => r.textContent.includes(name) && r.querySelector('.presence-dot.is-online'),
        ),
      second.name,
    ),
  );
}
