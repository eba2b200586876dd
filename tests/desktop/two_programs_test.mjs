// The whole program twice against the local directory service: Ada and Bob sign in through the
// verification page, become contacts through their popovers, Ada sends a folder through Bob's
// drop window and Bob approves it in his popover; the received tree equals the sent one.
//
// node --experimental-websocket two_programs_test.mjs, inside run-in-session, with
// TARVO_DESKTOP_BIN, TARVO_DIRECTORY_BIN, TARVO_FAKE_BIN_DIR and TARVO_SCREENSHOT_DIR set. The pages
// are driven over the web engine's debugging protocol, one connection per page.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const screenshots = env('TARVO_SCREENSHOT_DIR');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-two-programs-'));
const children = [];
const sockets = [];

// Every wait below has its own limit; this one only stops a run that hangs somewhere unforeseen.
const overall = setTimeout(() => fail(new Error('the run took longer than 150 s')), 150_000);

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

async function until(what, probe, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The directory service on a free loopback port; it prints its base URL once it listens.
async function startDirectory() {
  const child = spawn(env('TARVO_DIRECTORY_BIN'), ['--db', path.join(root, 'directory.db')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`tarvo-directory ended with ${code}`)));
  });
  return base.trim();
}

// One page over the debugging protocol: scripts run in the page and their values come back.
class Page {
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
    socket.onmessage = (m) => {
      const reply = JSON.parse(m.data);
      const entry = this.waiting.get(reply.id);
      if (!entry) return;
      this.waiting.delete(reply.id);
      if (reply.error) entry.reject(new Error(`${reply.error.message} (${this.url})`));
      else entry.resolve(reply.result);
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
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
async function startProgram(name, apiBase) {
  const home = path.join(root, name);
  const data = path.join(home, 'data', 'com.vantorelle.tarvo');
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
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    PATH: `${env('TARVO_FAKE_BIN_DIR')}:${process.env.PATH}`,
    TARVO_FAKE_XDG_OPEN_LOG: path.join(root, `${name}.opened`),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    NO_COLOR: '1',
  };
  const start = () => {
    const out = fs.openSync(logFile, 'a');
    const child = spawn(env('TARVO_DESKTOP_BIN'), [], { env: programEnv, stdio: ['ignore', out, out] });
    child.logFile = logFile;
    children.push(child);
    return child;
  };
  const child = start();
  await until(`${name} to run`, () => fs.readFileSync(logFile, 'utf8').includes('is running in the tray'));
  return { name, home, child, port, start, opened: programEnv.TARVO_FAKE_XDG_OPEN_LOG };
}

// The page of a window, by the view its URL names.
async function page(program, view) {
  const target = await until(`${program.name}'s ${view} page`, async () => {
    const list = await fetch(`http://127.0.0.1:${program.port}/json/list`).then((r) => r.json(), () => []);
    return list.find((t) => t.type === 'page' && t.url.includes(`window=${view}`));
  });
  return Page.open(target);
}

// Every signal message the page's web channel receives, kept in the page for the drop below;
// from the moment the page's own channel listens.
async function recordChannel(p) {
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

const SEARCH = 'input[aria-label="Search people or enter an email"]';

// Signs in from the popover: the program opens the verification URL with the system's opener
// (the stand-in records it), and the person approves the form on that page.
async function signIn(program, popover, email, name) {
  await popover.press(`${program.name}'s Sign in button`, 'button', 'Sign in');
  const url = await until(`${program.name} to open the verification page`, () => {
    const lines = fs.existsSync(program.opened) ? fs.readFileSync(program.opened, 'utf8').split('\n') : [];
    return lines.find((l) => l.includes('/verify?'));
  });
  const form = await (await fetch(url)).text();
  const code = /name="user_code" value="([^"]*)"/.exec(form)?.[1];
  assert.ok(code, `no code in the verification form: ${form}`);
  const answer = await fetch(new URL('/verify', url), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ user_code: code, email, name, decision: 'approve' }).toString(),
  });
  const result = await answer.text();
  assert.equal(answer.status, 200, result);
  assert.match(result, /Approved/);
  await until(`${program.name} signed in`, () => popover.run((sel) => Boolean(document.querySelector(sel)), SEARCH));
}

function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const full = path.join(d, e.name);
      const rel = path.relative(dir, full);
      if (e.isDirectory()) {
        out[`${rel}/`] = '';
        walk(full);
      } else {
        out[rel] = createHash('sha256').update(fs.readFileSync(full)).digest('hex');
      }
    }
  };
  walk(dir);
  return out;
}

async function main() {
  const apiBase = await startDirectory();
  const [ada, bob] = await Promise.all([startProgram('ada', apiBase), startProgram('bob', apiBase)]);
  const [adaPopover, bobPopover] = await Promise.all([page(ada, 'popover'), page(bob, 'popover')]);
  await recordChannel(adaPopover);

  await Promise.all([
    signIn(ada, adaPopover, 'ada@example.org', 'Ada'),
    signIn(bob, bobPopover, 'bob@example.org', 'Bob'),
  ]);

  // Ada invites Bob by his address; Bob accepts the request in his popover.
  await adaPopover.type(SEARCH, 'bob@example.org');
  await adaPopover.press('the invitation row', 'button', 'Invite bob@example.org');
  await bobPopover.press('Ada’s request in Bob’s popover', 'button', 'Accept Ada');
  await adaPopover.type(SEARCH, '');
  await until('Bob in Ada’s contacts, online', () =>
    adaPopover.run(() => [...document.querySelectorAll('.row')].some(
      (r) => r.textContent.includes('Bob') && r.querySelector('.presence-dot.is-online'))),
  );

  // A second start brings the running popover forward: a look at it with Bob in the list.
  const again = ada.start();
  await until('the second start to end', () => again.exitCode !== null);
  await until('Ada’s popover on show', () => adaPopover.run(() => document.visibilityState === 'visible'));
  await adaPopover.screenshot('program-popover');

  // The settings window from the popover's button.
  await adaPopover.press('the settings button', 'button', 'Settings');
  const settings = await page(ada, 'settings');
  await settings.shows('the settings page with Ada’s account', /ada@example\.org/);
  await settings.screenshot('program-settings');

  // Bob's row opens his drop window.
  await adaPopover.press('Bob’s row', 'button.row', 'Bob');
  const drop = await page(ada, 'drop');
  await drop.shows('Bob’s drop page', /Drop files or folders here/);
  await drop.screenshot('program-drop');

  // The folder to send: an empty folder, a small file and one of a few megabytes.
  const sent = path.join(root, 'outbox', 'Photos');
  fs.mkdirSync(path.join(sent, '2024', 'empty'), { recursive: true });
  fs.writeFileSync(path.join(sent, 'notes.txt'), 'first file\n');
  const big = Buffer.alloc(3 << 20);
  for (let i = 0, x = 7; i < big.length; i++) big[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
  fs.writeFileSync(path.join(sent, '2024', 'big.bin'), big);

  // The drop reaches the page as the shell sends it: a signal of the page bridge's event on the
  // web channel, "shell://drag-drop" with the paths. Its signal number is the one every event of
  // the popover came with.
  const signal = await adaPopover.run(
    () => window.__signals.find((s) => s.object === 'tarvo' && String(s.args?.[0]).startsWith('tarvo://'))?.signal,
  );
  assert.ok(signal !== undefined && signal !== null, 'the popover heard no event of the bridge');
  for (const type of ['enter', 'over', 'drop']) {
    const payload = JSON.stringify({ type, x: 150, y: 120, paths: [sent] });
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

  // Bob is asked in his popover and accepts; both sides then show the transfer as done.
  await bobPopover.press('the offer in Bob’s popover', 'button', 'Accept Photos');
  await drop.shows('Ada’s drop window to show the folder sent', /^Sent · /m, 60_000);
  const bobDrop = await page(bob, 'drop');
  await bobDrop.shows('Bob’s drop window to show the folder received', /^Received · /m, 60_000);
  await drop.screenshot('program-drop-sent');
  assert.deepEqual(tree(path.join(bob.home, 'Downloads', 'Tarvo', 'Photos')), tree(sent));
}

main().then(
  () => {
    for (const s of sockets) s.close();
    cleanUp();
    console.log('two programs: the folder arrived whole');
    process.exit(0);
  },
  (err) => fail(err),
);
