// Tap-to-dictate in the real program: keys sent through XTest reach the key listener as a
// keyboard's would, and a lone, short tap of either Control key summons or finishes the widget.
// Every scenario ends with a gesture whose outcome is known, so that a wrong one made before it
// shows up in what the page received.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import {
  startProbe, stopAll, sleep, waitFor, recordPageGestures, gesturesAfter, startTrayHost, findWidget,
  waitMapped, windowInfo,
} from './lib.mjs';
import { startDisplayWithout } from '../env/hide-extension.mjs';

const execFileAsync = promisify(execFile);

after(stopAll);

const LISTENER_OFF =
  /Vornell: Input Monitoring not granted — tap-to-dictate disabled|Vornell: global key listener failed: /;

async function keys(args, display = process.env.DISPLAY) {
  await execFileAsync('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 });
}

// The listener starts on a thread of its own during set-up; a tap sent before it listens would be
// lost, so it is given a moment after the program reports ready. The program ends with the test,
// also a failed one, so that its shortcut grab does not outlive it.
async function startListening(t) {
  const probe = await startProbe();
  t.after(() => probe.stop());
  await sleep(500);
  await recordPageGestures(probe);
  return probe;
}

test('a Control tap summons the hidden widget and a second tap finishes', async (t) => {
  const probe = await startListening(t);
  assert.equal(await probe.visible(), false);

  await keys(['key', 'Control_L']);
  assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);
  assert.equal(await probe.visible(), true);

  await keys(['key', 'Control_R']);
  assert.deepEqual(await gesturesAfter(probe, 2), ['summon', 'finish']);
  assert.equal(await probe.visible(), true, 'finish leaves the widget shown');
  assert.doesNotMatch(probe.stderr, LISTENER_OFF);
  await probe.quit();
});

test('a long hold, or Control with a letter, a click or a wheel step, is no tap', async (t) => {
  const probe = await startListening(t);
  await keys(['keydown', 'Control_L', 'sleep', '0.6', 'keyup', 'Control_L']);
  await keys(['keydown', 'Control_L', 'key', 'a', 'keyup', 'Control_L']);
  await keys(['keydown', 'Control_R', 'keydown', 'b', 'keyup', 'Control_R', 'keyup', 'b']);
  await keys(['keydown', 'Control_L', 'click', '1', 'keyup', 'Control_L']);
  await keys(['keydown', 'Control_R', 'click', '5', 'keyup', 'Control_R']);
  // Had any of them counted, this tap would come second, as a finish.
  await keys(['key', 'Control_L']);
  assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);
  await probe.quit();
});

test('Control+Shift+Space summons once: its Control release is no tap', async (t) => {
  const probe = await startListening(t);
  await keys(['key', 'ctrl+shift+space']);
  assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);
  await keys(['key', 'Control_L']);
  assert.deepEqual(await gesturesAfter(probe, 2), ['summon', 'finish']);
  await probe.quit();
});

// The program's own keys go through the same XTEST keyboard as xdotool's; the listener leaves out
// exactly those, so a tap made while the insert holds the main thread is the user's, and its
// summon or finish comes once the insert has returned.
test("a tap during an insert is the user's: it counts once the insert has returned", async (t) => {
  const probe = await startListening(t);
  const widget = await findWidget(probe.pid);
  await probe.show();
  await waitMapped(widget.id);
  const insert = probe.evaluate(`return await window.__VORNELL__.invoke('insert_text', { text: 'during' })`);
  // The insert hides the widget first; its session sends keys from 160 ms after the hide to
  // about 460 ms.
  await waitFor('the insert to hide the widget', async () => (await windowInfo(widget.id)).mapState !== 'IsViewable',
    { interval: 10 });
  await sleep(200);
  await keys(['key', 'Control_L']);
  assert.equal(await insert, null);
  // The tap's summon or finish ran after the insert had shown the widget again: a finish.
  assert.deepEqual(await gesturesAfter(probe, 1), ['finish']);
  await probe.quit();
});

test('without XInput 2 on the display a tap does nothing; the shortcut and the tray still work', async (t) => {
  const display = await startDisplayWithout('XInputExtension');
  t.after(() => display.close());
  const host = await startTrayHost(t);
  const probe = await startProbe({ env: { DISPLAY: display.name } });
  t.after(() => probe.stop());
  await waitFor('the line that the listener is off', () => LISTENER_OFF.test(probe.stderr));
  await recordPageGestures(probe);

  await keys(['key', 'Control_L'], display.name);
  await keys(['key', 'ctrl+shift+space'], display.name);
  assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);

  const { sender, path } = await host.registrationOf(probe.pid);
  const item = await host.send({ cmd: 'item', sender, path });
  const toggle = item.layout.find((entry) => entry.label.startsWith('Show / Hide'));
  await host.send({ cmd: 'click', sender, menu: item.Menu, id: toggle.id });
  assert.deepEqual(await gesturesAfter(probe, 2), ['summon', 'finish']);
  await probe.quit();
});
