// Summoning on a desktop of two monitors, 960 x 1080 each, side by side (with-desktop.sh with
// VORNELL_E2E_MONITORS=2): the widget comes up beside the pointer on the monitor that the pointer
// is on, kept inside that monitor, whichever monitor it was shown on before.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { findWidget, startProbe, stopAll, waitMapped } from '../app/lib.mjs';

after(stopAll);

const run = async (file, ...args) =>
  (await promisify(execFile)(file, args, { encoding: 'utf8', timeout: 10000 })).stdout;

// In order: each row starts where the one before left the widget.
const PLACEMENTS = [
  { name: 'on the second monitor, last shown on the first', pointer: [1500, 300], at: [1518, 318] },
  { name: "at the second monitor's bottom-right corner", pointer: [1910, 1075], at: [1600, 874] },
  { name: "at the first monitor's right edge, last shown on the second", pointer: [900, 500],
    at: [640, 518] },
  { name: "at the first monitor's bottom-left corner", pointer: [10, 1075], at: [28, 874] },
  { name: "at the second monitor's left edge, last shown on the first", pointer: [960, 40],
    at: [978, 58] },
];

// GDK_SCALE=2: the widget is 640 x 412 physical pixels, 36 of them from the pointer.
const SCALED = [
  { name: 'on the second monitor', pointer: [1000, 300], at: [1036, 336] },
  { name: "at the second monitor's bottom-right corner", pointer: [1910, 1075], at: [1280, 668] },
  { name: "at the first monitor's right edge", pointer: [900, 100], at: [320, 136] },
];

async function summonAt(probe, id, [x, y]) {
  await probe.hide();
  await run('xdotool', 'mousemove', '--sync', String(x), String(y));
  await run('xdotool', 'key', 'ctrl+shift+space');
  const shown = await waitMapped(id);
  return [shown.x, shown.y];
}

for (const [scale, rows] of [[1, PLACEMENTS], [2, SCALED]]) {
  test(`at GDK_SCALE=${scale} the widget comes up on the pointer's monitor`, async (t) => {
    assert.match(await run('xrandr', '--listmonitors'), /^Monitors: 2\n/, 'the desktop has two monitors');
    const probe = await startProbe({ env: { GDK_SCALE: String(scale) } });
    const { id } = await findWidget(probe.pid, { scale });
    for (const { name, pointer, at } of rows) {
      await t.test(name, async () => assert.deepEqual(await summonAt(probe, id, pointer), at));
    }
    assert.deepEqual(await probe.quit(), { code: 0, signal: null });
  });
}
