// The program ended from outside, its web process killed, its X server gone: nothing may stay
// behind (no key held on the XTEST keyboard, no blank widget that nothing hides, no second line).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { startProbe, stopAll, waitFor } from './lib.mjs';

const run = promisify(execFile);
const XTEST_KEYBOARD = 'Virtual core XTEST keyboard';

after(stopAll);

// The keycodes that the XTEST keyboard holds down, as the X server has them.
async function heldKeys() {
  const { stdout } = await run('xinput', ['query-state', XTEST_KEYBOARD], { encoding: 'utf8' });
  return [...stdout.matchAll(/key\[(\d+)\]=down/g)].map((match) => Number(match[1]));
}

// Resolves with the first keycode pressed on the XTEST keyboard that `wanted` accepts, as the
// server reports it to a client of the test's own.
function firstPress(wanted) {
  const watcher = spawn('xinput', ['test', XTEST_KEYBOARD], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: watcher.stdout });
  const pressed = new Promise((resolve) => {
    lines.on('line', (line) => {
      const match = line.match(/key press\s+(\d+)/);
      if (match && wanted(Number(match[1]))) resolve(Number(match[1]));
    });
  });
  return { pressed, stop: () => watcher.kill() };
}

// Keycodes of the X server's default keyboard map (Xvfb, "us").
const SHIFT_L = 50;
const CONTROL_L = 37;

test('a termination signal mid-command releases every held key, then the program quits cleanly', async (t) => {
  const [shift, control] = [SHIFT_L, CONTROL_L];
  const cases = [
    // command, its arguments, the key that it holds down while the signal comes
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGTERM'],
    ['insert_text', { text: 'pasted' }, control, 'SIGTERM'],
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGINT'],
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGHUP'],
  ];
  for (const [command, args, key, signal] of cases) {
    await t.test(`${signal} during ${command}`, async () => {
      assert.deepEqual(await heldKeys(), [], 'nothing is held before');
      const probe = await startProbe();
      const watch = firstPress((code) => code === key);
      try {
        // The command holds the main thread: its call is not awaited.
        probe.evaluate(`window.__VORNELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}); return true;`)
          .catch(() => {});
        await watch.pressed;
        probe.child.kill(signal);
        assert.deepEqual(await probe.exit({ timeout: 15000 }), { code: 0, signal: null }, probe.stderr);
      } finally {
        watch.stop();
      }
      assert.deepEqual(await heldKeys(), [], 'no key stays held after the program has ended');
    });
  }
});
