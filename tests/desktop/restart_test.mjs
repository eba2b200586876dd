// A restart for an update: the program finds a signed release on the local update feed, the user
// restarts it from the settings window, and afterwards exactly one program runs and answers.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { atEnd, env, page, root, runTest, startDirectory, startProgram, until } from './program_driver.mjs';

// The processes whose program is the file at `exe` (or was, before it was replaced).
function runningFrom(exe) {
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/exe`);
      if (target === exe || target === `${exe} (deleted)`) pids.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

function sign(...args) {
  const r = spawnSync(env('TARVO_RELEASE_SIGN_BIN'), args, { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

async function main() {
  // The program runs from a copy of its own, which the update replaces; without its debugging
  // information, which would only make the package large.
  const exe = path.join(root, 'bin', 'tarvo-desktop');
  fs.mkdirSync(path.dirname(exe));
  const stripped = spawnSync('objcopy', ['--strip-debug', env('TARVO_FEED_PROGRAM_BIN'), exe], { encoding: 'utf8' });
  assert.equal(stripped.status, 0, stripped.stderr);
  fs.chmodSync(exe, 0o755);
  atEnd(() => runningFrom(exe).forEach((pid) => process.kill(pid, 'SIGKILL')));

  const feed = path.join(root, 'feed');
  fs.mkdirSync(feed);
  const key = sign('keygen', path.join(root, 'release.key'), path.join(root, 'release.pub'));
  sign('sign', '--key', path.join(root, 'release.key'), '--package', exe, '--version', '99.0.0', '--out', feed);
  const apiBase = await startDirectory(['--downloads', feed]);

  const program = await startProgram('solo', apiBase, {
    bin: exe,
    extraEnv: { TARVO_TEST_UPDATE_BASE: apiBase, TARVO_TEST_UPDATE_KEY: key },
  });
  const popover = await page(program, 'popover');
  await popover.press('the settings button', 'button', 'Settings');
  const settings = await page(program, 'settings');
  await settings.press('Check for updates', 'button', 'Check for updates');
  // The program may end before the page has answered the click.
  await settings.press('Restart to update', 'button', 'Restart to update').catch((e) => {
    if (!/went away/.test(e.message)) throw e;
  });

  await until('the old program to end', () => program.child.exitCode !== null);
  assert.equal(program.child.exitCode, 0);
  const log = () => fs.readFileSync(program.logFile, 'utf8');
  await until('the new program to run', () => log().split('is running in the tray').length === 3);
  const running = runningFrom(exe);
  assert.equal(running.length, 1, `programs running: ${running}`);
  assert.notEqual(running[0], program.child.pid);

  // It holds nothing of the old one: it serves its pages on the same debugging port again.
  const after = await page(program, 'popover');
  await after.shows('the new program’s popover page', /Sign in/);

  // It answers: a further start hands over to it and ends.
  const again = program.start();
  await until('the further start to end', () => again.exitCode !== null);
  assert.equal(again.exitCode, 0);
  await until('the running program to bring its popover forward', () => log().includes('second start: popover'));
  assert.deepEqual(runningFrom(exe), running);
}

runTest('restart for an update', main);
