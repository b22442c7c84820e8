// Summoning from anywhere with the real X server's keys: a synthetic (XTest) Control+Shift+Space
// or Super+Shift+Space maps the hidden widget beside the real pointer and its page receives
// "quillbrae:summon"; the same keys on the shown widget send "quillbrae:finish" and leave it
// where it is. No tray host runs here, so this also shows that start-up does without one.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import {
  startProbe, stopAll, findWidget, windowInfo, waitMapped, recordPageGestures, gesturesAfter,
} from './lib.mjs';

after(stopAll);

const xdotool = (...args) => promisify(execFile)('xdotool', args, { timeout: 10000 });

// One gesture each: pointer, keys pressed and released by XTest, where the widget must land.
// Lock keys are toggled on before and off after, so each row starts from a clean keyboard.
const GESTURES = [
  { name: 'Control+Shift+Space', pointer: [500, 400], keys: 'ctrl+shift+space', at: [518, 418] },
  { name: 'Super+Shift+Space', pointer: [300, 200], keys: 'super+shift+space', at: [318, 218] },
  {
    name: 'Control+Shift+Space at the bottom-right corner: clamped to the screen',
    pointer: [1900, 1070], keys: 'ctrl+shift+space', at: [1920 - 320, 1080 - 206],
  },
  { name: 'Control+Shift+Space with Caps Lock on', lock: 'Caps_Lock', pointer: [100, 120],
    keys: 'ctrl+shift+space', at: [118, 138] },
  { name: 'Control+Shift+Space with Num Lock on', lock: 'Num_Lock', pointer: [700, 20],
    keys: 'ctrl+shift+space', at: [718, 38] },
  { name: 'Super+Shift+Space with Caps Lock and Num Lock on', lock: ['Caps_Lock', 'Num_Lock'],
    pointer: [40, 900], keys: 'super+shift+space', at: [58, 874] },
];

test('each shortcut summons the hidden widget beside the pointer, then finishes', async (t) => {
  const probe = await startProbe();
  const { id } = await findWidget(probe.pid);
  for (const { name, lock, pointer, keys, at } of GESTURES) {
    await t.test(name, async () => {
      const locks = [lock ?? []].flat();
      await probe.hide();
      await recordPageGestures(probe);
      for (const key of locks) await xdotool('key', key);
      try {
        await xdotool('mousemove', '--sync', String(pointer[0]), String(pointer[1]));
        await xdotool('key', keys);
        const shown = await waitMapped(id);
        assert.deepEqual([shown.x, shown.y], at);
        assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);

        // Again, with the pointer elsewhere: the shown widget is told to finish and stays put.
        await xdotool('mousemove', '--sync', '10', '10');
        await xdotool('key', keys);
        assert.deepEqual(await gesturesAfter(probe, 2), ['summon', 'finish']);
        const after = await windowInfo(id);
        assert.deepEqual([after.mapState, after.x, after.y], ['IsViewable', ...at]);
        assert.equal(await probe.visible(), true);
      } finally {
        for (const key of locks) await xdotool('key', key);
      }
    });
  }
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
  assert.doesNotMatch(probe.stderr, /Input Monitoring not granted/);
});

test('at GDK_SCALE=2 the widget lands 36 physical pixels from the pointer', async () => {
  const probe = await startProbe({ env: { GDK_SCALE: '2' } });
  const { id } = await findWidget(probe.pid, { scale: 2 });
  await recordPageGestures(probe);
  const geometry = await probe.geometry();
  assert.deepEqual([geometry.monitor?.scale, geometry.width, geometry.height], [2, 640, 412]);

  await xdotool('mousemove', '--sync', '400', '300');
  await xdotool('key', 'ctrl+shift+space');
  const shown = await waitMapped(id);
  assert.deepEqual([shown.x, shown.y, shown.width, shown.height], [436, 336, 640, 412]);
  assert.deepEqual(await gesturesAfter(probe, 1), ['summon']);

  // Clamped in physical pixels too: the screen's corner minus the widget's physical size.
  await probe.hide();
  await xdotool('mousemove', '--sync', '1919', '1079');
  await xdotool('key', 'ctrl+shift+space');
  const corner = await waitMapped(id);
  assert.deepEqual([corner.x, corner.y], [1920 - 640, 1080 - 412]);
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});
