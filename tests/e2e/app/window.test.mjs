// The widget window as the X server sees it: created hidden at start-up with its exact title,
// size and hints, raised above other windows and kept out of the task bar once shown, and hidden
// again by a real click on its close button.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  WIDGET, executable, startProgram, startProbe, stopAll, findWidget, windowInfo, windowText,
  motifHints, netWmState, sizeHints, click, waitFor,
} from './lib.mjs';

after(stopAll);

// What the window carries from its creation on; the size hints only once it has been shown.
async function assertWidgetHints(window, { shown }) {
  assert.equal(window.width, WIDGET.width);
  assert.equal(window.height, WIDGET.height);
  assert.equal(await windowText(window.id, '_NET_WM_NAME'), 'Vornell');
  assert.equal(await windowText(window.id, 'WM_NAME'), 'Vornell');
  const motif = await motifHints(window.id);
  assert.ok(motif, 'the window has _MOTIF_WM_HINTS');
  assert.ok(motif.flags & 2, 'the hints set the decorations field');
  assert.equal(motif.decorations, 0, 'no title bar, frame or window buttons');
  // Not resizable: the size hints, which GTK writes when it shows the window, pin it to one size.
  if (!shown) return;
  assert.deepEqual(await sizeHints(window.id), {
    min: { width: WIDGET.width, height: WIDGET.height },
    max: { width: WIDGET.width, height: WIDGET.height },
  });
}

test('vornell creates its widget window hidden, titled, sized and undecorated', async () => {
  const vornell = startProgram(executable('VORNELL_BIN'));
  try {
    const window = await findWidget(vornell.pid);
    assert.equal(window.mapState, 'IsUnMapped', 'the widget starts hidden');
    await assertWidgetHints(window, { shown: false });
  } finally {
    await vornell.stop();
  }
  assert.doesNotMatch(vornell.stderr, /error while running Vornell|Failed to setup app/);
});

test('once shown the widget stays above other windows and out of the task bar', async () => {
  const probe = await startProbe();
  let window = await findWidget(probe.pid);
  // Loading the page does not show the window.
  assert.equal(window.mapState, 'IsUnMapped');
  assert.equal(await probe.visible(), false);

  await probe.show();
  window = await waitFor('the widget to be mapped', async () => {
    const info = await windowInfo(window.id);
    return info.mapState === 'IsViewable' && info;
  });
  assert.equal(await probe.visible(), true);
  await assertWidgetHints(window, { shown: true });
  const state = await netWmState(window.id);
  assert.ok(state.includes('_NET_WM_STATE_ABOVE'), `_NET_WM_STATE is [${state}]`);
  assert.ok(state.includes('_NET_WM_STATE_SKIP_TASKBAR'), `_NET_WM_STATE is [${state}]`);

  const geometry = await probe.geometry();
  assert.equal(geometry.width, WIDGET.width);
  assert.equal(geometry.height, WIDGET.height);
  assert.deepEqual(
    { x: geometry.monitor?.x, y: geometry.monitor?.y, width: geometry.monitor?.width,
      height: geometry.monitor?.height, scale: geometry.monitor?.scale },
    { x: 0, y: 0, width: 1920, height: 1080, scale: 1 },
  );

  // Hiding unmaps the same window; it is not destroyed.
  await probe.hide();
  await waitFor('the widget to be unmapped', async () =>
    (await windowInfo(window.id)).mapState === 'IsUnMapped');
  assert.equal(await probe.visible(), false);
  // The page lives on through hiding and showing: it was never loaded again.
  assert.deepEqual(probe.events.filter((event) => event === 'loaded'), ['loaded']);

  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});

test('a real click on the close button hides the shown widget', async () => {
  const probe = await startProbe();
  const { id } = await findWidget(probe.pid);
  await probe.show();
  const window = await waitFor('the widget to be mapped', async () => {
    const info = await windowInfo(id);
    return info.mapState === 'IsViewable' && info;
  });

  const target = await probe.evaluate(`
    const r = document.querySelector('#close').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, ratio: window.devicePixelRatio };
  `);
  await click(window.x + target.x * target.ratio, window.y + target.y * target.ratio);

  await waitFor('the widget to report itself hidden', async () => (await probe.visible()) === false);
  assert.equal((await windowInfo(id)).mapState, 'IsUnMapped');
  // Hiding leaves the page as it was.
  assert.equal(await probe.evaluate('return document.body.dataset.state'), 'idle');

  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});
