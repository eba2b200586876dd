// The whole program twice against the local directory service: Ada and Bob sign in through the
// verification page, become contacts through their popovers, Ada sends a folder through Bob's
// drop window and Bob approves it in his popover; the received tree equals the sent one.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  becomeContacts,
  bridgeEventSignal,
  dropOn,
  page,
  recordChannel,
  root,
  runTest,
  startDirectory,
  startProgram,
  until,
} from './program_driver.mjs';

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

  // Ada invites Bob by his address; Bob accepts the request in his popover.
  await becomeContacts(
    { program: ada, popover: adaPopover, email: 'ada@example.org', name: 'Ada' },
    { program: bob, popover: bobPopover, email: 'bob@example.org', name: 'Bob' },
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
  // web channel, "shell://drag-drop" with the paths.
  await dropOn(drop, await bridgeEventSignal(adaPopover), [sent]);

  // Bob is asked in his popover and accepts; both sides then show the transfer as done.
  await bobPopover.press('the offer in Bob’s popover', 'button', 'Accept Photos');
  await drop.shows('Ada’s drop window to show the folder sent', /^Sent · /m, 60_000);
  const bobDrop = await page(bob, 'drop');
  await bobDrop.shows('Bob’s drop window to show the folder received', /^Received · /m, 60_000);
  await drop.screenshot('program-drop-sent');
  assert.deepEqual(tree(path.join(bob.home, 'Downloads', 'Tarvo', 'Photos')), tree(sent));
}

runTest('two programs', main);
