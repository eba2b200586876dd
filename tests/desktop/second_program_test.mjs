// The README's second program as `make run-second` starts it, against a local directory service
// that gets a new port each time, as each `make run` gives it: the program reaches the service
// each time, though its data folder saved the address of the run before.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { env, page, root, runDirectory, runTest, signIn, startProgram, until } from './program_driver.mjs';

// A checkout as `make run` leaves it: the scripts, the program where the build puts it, and the
// folder of the run, where the address of its directory service is kept.
function checkout() {
  const tree = path.join(root, 'checkout');
  fs.mkdirSync(path.join(tree, 'scripts'), { recursive: true });
  for (const name of ['run-second', 'local-program.sh'])
    fs.symlinkSync(path.join(env('TARVO_SCRIPTS_DIR'), name), path.join(tree, 'scripts', name));
  const shell = path.join(tree, 'build', 'dev', 'apps', 'desktop', 'native', 'shell');
  fs.mkdirSync(shell, { recursive: true });
  fs.symlinkSync(env('TARVO_DESKTOP_BIN'), path.join(shell, 'tarvo-desktop'));
  const run = path.join(tree, 'build', 'dev', 'run-local');
  fs.mkdirSync(run, { recursive: true });
  return { script: path.join(tree, 'scripts', 'run-second'), run };
}

// What `make run` does for the directory service: start it, and keep its address for others.
async function makeRun(run) {
  const directory = await runDirectory();
  fs.writeFileSync(path.join(run, 'directory.url'), `${directory.base}\n`);
  return directory;
}

function ended(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stop(child, what) {
  child.kill('SIGTERM');
  await until(`${what} to end`, () => ended(child));
}

// Signed in and connected: the popover's status dot, and no "Reconnecting to Tarvo…".
function reaches(popover, what) {
  return until(
    what,
    () =>
      popover.run(
        () => Boolean(document.querySelector('[title="Connected"]')) && !document.body.innerText.includes('Reconnecting'),
      ),
    60_000,
  );
}

const runningLines = (program) => fs.readFileSync(program.logFile, 'utf8').split('is running in the tray').length - 1;

async function main() {
  const { script, run } = checkout();
  let directory = await makeRun(run);
  // The data folder holds the address of an earlier run, whose service is long gone.
  const second = await startProgram('second', 'http://127.0.0.1:9', { bin: script, dataHome: path.join(run, 'second') });
  let popover = await page(second, 'popover');
  await signIn(second, popover, 'bob@example.org', 'Bob');
  await reaches(popover, 'the second program to reach the first run’s directory service');

  // The next `make run`: the program and the service end, and the service comes back on a port of
  // its own with the same accounts.
  await stop(second.child, 'the second program');
  await stop(directory.child, 'the directory service');
  const before = directory.base;
  directory = await makeRun(run);
  assert.notEqual(directory.base, before);
  const saved = JSON.parse(fs.readFileSync(path.join(run, 'second', 'com.vantorelle.tarvo', 'settings.json'), 'utf8'));
  assert.equal(saved.api_base, before);

  second.child = second.start();
  await until('the second program to run again', () => runningLines(second) === 2);
  popover = await page(second, 'popover');
  await reaches(popover, 'the second program to reach the next run’s directory service');
  // Started once more, the recipe brings the running popover forward: a look at it.
  const again = second.start();
  await until('the extra start to end', () => ended(again));
  await until('the popover on show', () => popover.run(() => document.visibilityState === 'visible'));
  await popover.screenshot('second-program-popover');
}

runTest('second program', main);
