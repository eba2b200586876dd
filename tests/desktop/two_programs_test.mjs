// The whole program twice against the local directory service: Ada and Bob sign in through the
// verification page, become contacts through their popovers, Ada sends a folder through Bob's
// drop window and Bob approves it in his popover; the received tree equals the sent one.
//
// node two_programs_test.mjs, inside run-in-session, with TARVO_DESKTOP_BIN, TARVO_DIRECTORY_BIN,
// TARVO_FAKE_BIN_DIR, TARVO_WEB_DIR (for playwright-core) and TARVO_SCREENSHOT_DIR set.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const { chromium } = createRequire(path.join(env('TARVO_WEB_DIR'), 'package.json'))('playwright-core');
const screenshots = env('TARVO_SCREENSHOT_DIR');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-two-programs-'));
const children = [];
const browsers = [];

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
  const browser = await until(`${name}'s debugging port`, () =>
    chromium.connectOverCDP(`http://127.0.0.1:${port}`).catch(() => null),
  );
  browsers.push(browser);
  return { name, home, child, browser, start, opened: programEnv.TARVO_FAKE_XDG_OPEN_LOG, log: () => fs.readFileSync(logFile, 'utf8') };
}

// The page of a window, by the view its URL names.
function page(program, view, limitMs) {
  return until(
    `${program.name}'s ${view} page`,
    () => program.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes(`window=${view}`)),
    limitMs,
  );
}

// Clicks and typing go to the page's own elements as DOM events, and waits ask the page again and
// again: a hidden popover draws no frames, so neither pointer input through the compositor nor
// waits paced by frames would ever end.
const present = (what, locator, limitMs) => until(what, async () => (await locator.count()) > 0, limitMs);
async function press(locator, what = String(locator)) {
  await present(what, locator);
  await locator.first().dispatchEvent('click');
}
async function type(locator, text) {
  await locator.evaluate((el, value) => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// Every signal message the page's web channel receives, kept in the page for the drop below.
async function recordChannel(p) {
  await p.evaluate(() => {
    const transport = window.qt.webChannelTransport;
    const deliver = transport.onmessage;
    window.__signals = [];
    transport.onmessage = (message) => {
      const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (data.type === 1) window.__signals.push(data);
      deliver(message);
    };
  });
}

// Signs in from the popover: the program opens the verification URL with the system's opener
// (the stand-in records it), and the person approves the form on that page.
async function signIn(program, popover, email, name) {
  await press(popover.locator('button:enabled', { hasText: /^Sign in$/ }), `${program.name}'s Sign in button`);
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
  await present(`${program.name} signed in`, popover.locator(SEARCH));
}

const SEARCH = 'input[aria-label="Search people or enter an email"]';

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

async function screenshot(p, name) {
  fs.mkdirSync(screenshots, { recursive: true });
  await p.screenshot({ path: path.join(screenshots, `${name}.png`) });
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
  const search = adaPopover.locator(SEARCH);
  await type(search, 'bob@example.org');
  await press(adaPopover.getByRole('button', { name: /Invite bob@example\.org/ }));
  await press(bobPopover.getByRole('button', { name: 'Accept Ada' }));
  await present('Bob in Ada’s contacts, online', adaPopover.locator('.row:has(.presence-dot.is-online)', { hasText: 'Bob' }));

  // A second start brings the running popover forward: a look at it with Bob in the list.
  const again = ada.start();
  await until('the second start to end', () => again.exitCode !== null);
  await until('Ada’s popover on show', () => adaPopover.evaluate(() => document.visibilityState === 'visible'));
  await screenshot(adaPopover, 'program-popover');

  // The settings window from the popover's button.
  await press(adaPopover.getByRole('button', { name: 'Settings' }));
  const settings = await page(ada, 'settings');
  await present('the settings page with Ada’s account', settings.getByText('ada@example.org'));
  await screenshot(settings, 'program-settings');

  // Bob's row opens his drop window.
  await type(search, '');
  await press(adaPopover.locator('.row', { hasText: 'Bob' }).first());
  const drop = await page(ada, 'drop');
  await present('Bob’s drop page', drop.getByText('Drop files or folders here'));
  await screenshot(drop, 'program-drop');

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
  const event = await adaPopover.evaluate(() =>
    window.__signals.find((s) => s.object === 'tarvo' && String(s.args?.[0]).startsWith('tarvo://')),
  );
  assert.ok(event, 'the popover heard no event of the bridge');
  await recordChannel(drop);
  for (const type of ['enter', 'over', 'drop']) {
    const payload = JSON.stringify({ type, x: 150, y: 120, paths: [sent] });
    await drop.evaluate(
      ({ signal, payload }) =>
        window.qt.webChannelTransport.onmessage({
          data: JSON.stringify({ type: 1, object: 'tarvo', signal, args: ['shell://drag-drop', payload] }),
        }),
      { signal: event.signal, payload },
    );
    if (type === 'over') await present('the drop ring lit', drop.getByText('Drop to send'));
  }

  // Bob is asked in his popover and accepts; both sides then show the transfer as done.
  await press(bobPopover.getByRole('button', { name: 'Accept Photos' }), 'the offer in Bob’s popover');
  await present('Ada’s drop window to show the folder sent', drop.getByText(/^Sent · /), 60_000);
  const bobDrop = await page(bob, 'drop');
  await present('Bob’s drop window to show the folder received', bobDrop.getByText(/^Received · /), 60_000);
  assert.deepEqual(tree(path.join(bob.home, 'Downloads', 'Tarvo', 'Photos')), tree(sent));
}

main().then(
  async () => {
    for (const b of browsers) await b.close().catch(() => undefined);
    cleanUp();
    console.log('two programs: the folder arrived whole');
    process.exit(0);
  },
  (err) => fail(err),
);
