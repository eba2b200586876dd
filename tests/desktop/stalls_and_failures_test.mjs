// Two programs where a transfer goes wrong as a person meets it. Bob's receive folder cannot be
// made: both cards say why and what to do, in texts that wrap inside the card, a second try is
// refused, and Bob's settings point at the folder. Then Bob's program is killed in the middle of
// a large file: Ada's card soon says that it waits for Bob, and her cancel ends it at once.

import assert from 'node:assert/strict';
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

// Whether every card's status text stays inside its card and the window.
const statusFits = (p) =>
  p.run(() =>
    [...document.querySelectorAll('.transfer-status')].every((e) => {
      const card = e.closest('.transfer-card').getBoundingClientRect();
      return e.scrollWidth <= e.clientWidth && card.right <= document.documentElement.clientWidth;
    }),
  );

async function main() {
  const apiBase = await startDirectory();
  const [ada, bob] = await Promise.all([startProgram('ada', apiBase), startProgram('bob', apiBase)]);
  const [adaPopover, bobPopover] = await Promise.all([page(ada, 'popover'), page(bob, 'popover')]);
  await recordChannel(adaPopover);
  await becomeContacts(
    { program: ada, popover: adaPopover, email: 'ada@example.org', name: 'Ada' },
    { program: bob, popover: bobPopover, email: 'bob@example.org', name: 'Bob' },
  );
  const signal = await bridgeEventSignal(adaPopover);

  // A file stands where Bob's receive folder would be made.
  const bobFolder = path.join(bob.home, 'Downloads', 'Tarvo');
  fs.mkdirSync(path.dirname(bobFolder), { recursive: true });
  fs.writeFileSync(bobFolder, 'not a folder');
  const note = path.join(root, 'outbox', 'note.txt');
  fs.mkdirSync(path.dirname(note), { recursive: true });
  fs.writeFileSync(note, 'a note\n');

  await adaPopover.press('Bob’s row', 'button.row', 'Bob');
  const drop = await page(ada, 'drop');
  await drop.shows('Bob’s drop page', /Drop files or folders here/);
  await dropOn(drop, signal, [note]);
  await bobPopover.press('the offer in Bob’s popover', 'button', 'Accept note.txt');
  const bobDrop = await page(bob, 'drop');
  await bobDrop.shows(
    'Bob’s card to say why and what to do',
    /^Failed — cannot write to \S+\/Downloads\/Tarvo: Not a directory\. Choose another folder in Settings\.$/m,
  );
  await drop.shows(
    'Ada’s card to say why and what to do',
    /^Failed — the receiver cannot write to its folder: Not a directory\. Ask them to choose another folder in Settings\.$/m,
  );
  assert.ok(await statusFits(bobDrop), 'a status runs past its card in Bob’s drop window');
  assert.ok(await statusFits(drop), 'a status runs past its card in Ada’s drop window');
  await bobDrop.screenshot('program-drop-receive-failed');

  // Sent again, it is refused with the same reason.
  await dropOn(drop, signal, [note]);
  await drop.shows('Ada’s second try refused', /^Failed — peer rejected the transfer: the receiver cannot write to its folder: /m);
  await drop.screenshot('program-drop-send-refused');

  // Bob's settings point at the folder.
  await bobPopover.press('Bob’s settings button', 'button', 'Settings');
  const bobSettings = await page(bob, 'settings');
  await bobSettings.shows(
    'Bob’s settings to point at the folder',
    /Tarvo can't save received files here: Not a directory\. Choose another folder\./,
  );
  await bobSettings.screenshot('program-settings-folder-problem');

  // With the folder free again, a large file starts; Bob's program is killed in its middle.
  fs.rmSync(bobFolder);
  const large = path.join(root, 'outbox', 'big-4GB.bin');
  fs.writeFileSync(large, '');
  fs.truncateSync(large, 4 * 2 ** 30);
  await dropOn(drop, signal, [large]);
  await drop.shows('the large file on its way', /^\d+(\.\d)? MB of 4 GB/m);
  bob.child.kill('SIGKILL');
  await drop.shows('Ada’s card to say it waits for Bob', /^(Will start when Bob is back|Waiting for their device…)$/m);
  assert.ok(!/MB of 4 GB/.test(await drop.text()), 'the waiting card still shows progress and speed');
  await drop.screenshot('program-drop-waiting');

  await drop.press('the large file’s cancel', '.transfer-card[data-state="waiting_for_peer"] button', 'Cancel');
  await drop.shows('the large file cancelled at once', /^Cancelled$/m, 10_000);
  await until('Ada’s popover without a live transfer', () =>
    adaPopover.run(() => document.querySelector('.transfer-strip') === null),
  );
  await drop.screenshot('program-drop-cancelled');
}

runTest('stalls and failures', main);
