// Tap-to-dictate in the real program: keys sent through XTest reach the key listener as a
// keyboard's would, and a lone, short tap of either Control key summons or finishes the widget.
// The page counts the summon and finish events it receives; every scenario ends with a tap
// whose outcome is known, so that a wrong gesture made before it shows up in the counts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { startProbe, stopAll, sleep, waitFor } from './lib.mjs';
import { startDisplayWithout } from '../env/hide-extension.mjs';

const execFileAsync = promisify(execFile);

after(stopAll);

// Time for a wrongly posted task to reach the page after the events that a test waits for.
const SETTLE_MS = 500;

const LISTENER_OFF =
  /Vornell: Input Monitoring not granted — tap-to-dictate disabled|Vornell: global key listener failed: /;

async function keys(args, display = process.env.DISPLAY) {
  await execFileAsync('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 });
}

async function countGestures(probe) {
  await probe.evaluate(`
    window.__gestures = { summon: 0, finish: 0 };
    addEventListener('quillbrae:summon', () => { window.__gestures.summon += 1; });
    addEventListener('quillbrae:finish', () => { window.__gestures.finish += 1; });
    return null;`);
  return {
    now: () => probe.evaluate('return window.__gestures;'),
    // Waits until the page has received `expected`, lets any late task arrive, and returns the
    // counts then.
    async settle(expected) {
      await waitFor(`${JSON.stringify(expected)} gestures`, async () => {
        const seen = await probe.evaluate('return window.__gestures;');
        return seen.summon >= expected.summon && seen.finish >= expected.finish;
      });
      await sleep(SETTLE_MS);
      return probe.evaluate('return window.__gestures;');
    },
  };
}

// The listener runs on a thread of its own; a first tap sent too early could come before it
// listens, so the program is given the same settling time after start-up.
async function startListening() {
  const probe = await startProbe();
  await sleep(SETTLE_MS);
  return { probe, gestures: await countGestures(probe) };
}

test('a Control tap summons the hidden widget and a second tap finishes', async () => {
  const { probe, gestures } = await startListening();
  assert.equal(await probe.visible(), false);

  await keys(['key', 'Control_L']);
  assert.deepEqual(await gestures.settle({ summon: 1, finish: 0 }), { summon: 1, finish: 0 });
  assert.equal(await probe.visible(), true);

  await keys(['key', 'Control_R']);
  assert.deepEqual(await gestures.settle({ summon: 1, finish: 1 }), { summon: 1, finish: 1 });
  assert.equal(await probe.visible(), true, 'finish leaves the widget shown');
  assert.doesNotMatch(probe.stderr, LISTENER_OFF);
  await probe.quit();
});

test('a long hold, or Control with a letter, is no tap', async () => {
  const { probe, gestures } = await startListening();
  await keys(['keydown', 'Control_L', 'sleep', '0.6', 'keyup', 'Control_L']);
  await keys(['keydown', 'Control_L', 'key', 'a', 'keyup', 'Control_L']);
  await keys(['keydown', 'Control_R', 'keydown', 'b', 'keyup', 'Control_R', 'keyup', 'b']);
  // Had any of them counted, this tap would finish instead of summoning.
  await keys(['key', 'Control_L']);
  assert.deepEqual(await gestures.settle({ summon: 1, finish: 0 }), { summon: 1, finish: 0 });
  await probe.quit();
});

test('Control+Shift+Space summons once: its Control release is no tap', async () => {
  const { probe, gestures } = await startListening();
  await keys(['key', 'ctrl+shift+space']);
  assert.deepEqual(await gestures.settle({ summon: 1, finish: 0 }), { summon: 1, finish: 0 });
  await keys(['key', 'Control_L']);
  assert.deepEqual(await gestures.settle({ summon: 1, finish: 1 }), { summon: 1, finish: 1 });
  await probe.quit();
});

test('without XInput 2 on the display the shortcut still works, and a tap does nothing', async () => {
  const display = await startDisplayWithout('XInputExtension');
  try {
    const probe = await startProbe({ env: { DISPLAY: display.name } });
    await waitFor('the listener to say it is off', () => LISTENER_OFF.test(probe.stderr));
    const gestures = await countGestures(probe);
    await keys(['key', 'Control_L'], display.name);
    await keys(['key', 'ctrl+shift+space'], display.name);
    assert.deepEqual(await gestures.settle({ summon: 1, finish: 0 }), { summon: 1, finish: 0 });
    assert.equal(await probe.visible(), true);
    await probe.quit();
  } finally {
    await display.close();
  }
});
