// The program ended from outside, its web process killed, its X server gone: nothing may stay
// behind (no key held on the XTEST keyboard, no blank widget that nothing hides, no second line).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

import { startDisplayWithout } from '../env/hide-extension.mjs';
import {
  findWidget, gesturesAfter, webProcessesOf, recordPageGestures, sleep, startProbe, stopAll, waitFor, waitMapped, windowInfo,
} from './lib.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args, { timeout: 10000 });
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
const CONTROL_L = { keysym: 'Control_L', code: 37 };

test('a termination signal mid-command releases every held key, then the program quits cleanly', async (t) => {
  // The paste holds Shift for Shift+Insert; the erase holds Shift for Shift+Left.
  const shift = SHIFT_L;
  const cases = [
    // command, its arguments, the key that it holds down while the signal comes, and a key that
    // the user holds (through xdotool) all along: the command lets go of it for its own keys
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGTERM'],
    ['insert_text', { text: 'pasted' }, shift, 'SIGTERM'],
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGINT'],
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGHUP'],
    ['replace_with', { erase: 4000, text: 'never pasted' }, shift, 'SIGTERM', CONTROL_L],
  ];
  for (const [command, args, key, signal, userHeld] of cases) {
    await t.test(`${signal} during ${command}${userHeld ? ', a key held by the user' : ''}`, async () => {
      assert.deepEqual(await heldKeys(), [], 'nothing is held before');
      const probe = await startProbe();
      if (userHeld) await xdotool('keydown', userHeld.keysym);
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
      if (userHeld) {
        assert.deepEqual(await heldKeys(), [userHeld.code], "the user's key is down again, and only it");
        await xdotool('keyup', userHeld.keysym);
      }
      assert.deepEqual(await heldKeys(), [], 'no key stays held after the program has ended');
    });
  }
});

// Kills the web processes of `pid` one after the other, each `age` ms after it appeared (before
// its page has loaded, on this machine), `count` of them; resolves once the last is killed.
// (Within its first ~100-200 ms WebKit's launcher cannot survive the loss of its child: it ends
// the whole process with a fatal GLib error, which no program can catch.)
async function killWebProcesses(pid, count, { age = 500 } = {}) {
  const seen = new Map();
  let killed = 0;
  while (killed < count) {
    for (const child of webProcessesOf(pid)) {
      if (!seen.has(child)) seen.set(child, Date.now());
      if (Date.now() - seen.get(child) < age) continue;
      try {
        process.kill(child, 'SIGKILL');
        killed += 1;
      } catch {
        // already gone
      }
    }
    await sleep(5);
  }
}

test('web processes killed again and again within one load: the blank widget hides, and a later page works', async () => {
  const probe = await startProbe();
  const { id } = await findWidget(probe.pid);
  await probe.show();
  await waitMapped(id);

  // The loaded page's web process, then two successors while they load the page.
  await killWebProcesses(probe.pid, 3);
  // The next reload waits longer each time: a finish gesture now meets a widget without its
  // page, and hides it.
  await xdotool('key', 'ctrl+shift+space');
  await waitFor('the blank widget to hide', async () => {
    assert.ok(probe.alive, `the program survives; stderr:\n${probe.stderr}`);
    return (await windowInfo(id)).mapState !== 'IsViewable';
  });

  // The page comes back in a new web process, and the gestures reach it again. Its start-up
  // has ended once its settings are in the fields; the finish that hid the blank widget reached
  // it before that.
  await waitFor('the page to load again', async () => {
    try {
      return (await Promise.race([probe.evaluate("return document.getElementById('server').value !== ''"), sleep(2000)])) === true;
    } catch {
      return false;
    }
  }, { timeout: 60000, interval: 500 });
  await recordPageGestures(probe);
  await xdotool('key', 'ctrl+shift+space');
  await waitMapped(id);
  await xdotool('key', 'ctrl+shift+space');
  assert.deepEqual(await gesturesAfter(probe, 2), ['summon', 'finish']);
  assert.equal((await windowInfo(id)).mapState, 'IsViewable', 'a loaded page finishes; it does not hide');
  // One line per lost web process, none that gives up.
  assert.doesNotMatch(probe.stderr, /not reloading/);
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});

test('the X display gone under every connection at once: one line says so', async (t) => {
  // A relay to the desktop's display that hides nothing, and cuts every connection when closed.
  const display = await startDisplayWithout('NO-SUCH-EXTENSION');
  t.after(() => display.close());
  const probe = await startProbe({ env: { DISPLAY: display.name } });
  // The clipboard's connection and thread come with the first insert; the key listener has one
  // of its own from the start.
  assert.equal(await probe.evaluate(`return await window.__VORNELL__.invoke('insert_text', { text: 'x' })`), null);
  await display.close();
  assert.deepEqual(await probe.exit(), { code: 1, signal: null });
  const lines = probe.stderr.split('\n').filter((line) => line.includes('lost the connection to the X display'));
  assert.deepEqual(lines, [`Vornell: lost the connection to the X display ${display.name}`], probe.stderr);
});
