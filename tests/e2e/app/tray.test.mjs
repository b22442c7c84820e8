// The tray as a desktop panel meets it: a status-notifier host of the test's own owns the watcher
// name on the session bus, reads the registered item's properties and its exported menu, and
// clicks the menu's items over com.canonical.dbusmenu as a panel does when the user clicks them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  REPO, executable, startProbe, startProgram, stopAll, findWidget, windowInfo, waitFor,
  waitMapped, recordPageGestures, pageGestures, startTrayHost,
} from './lib.mjs';

after(stopAll);

const xdotool = (...args) => promisify(execFile)('xdotool', args, { timeout: 10000 });

test('the tray item shows the default icon and a menu of exactly two items that work', async (t) => {
  const host = await startTrayHost(t);
  const probe = await startProbe();
  t.after(() => probe.stop());
  const { id } = await findWidget(probe.pid);
  await recordPageGestures(probe);
  const { sender, path: itemPath } = await host.registrationOf(probe.pid);

  const item = await host.send({ cmd: 'item', sender, path: itemPath });
  assert.deepEqual(
    item.layout.map(({ label, enabled, visible, type, toggle, icon, shortcut, children }) =>
      ({ label, enabled, visible, type, toggle, icon, shortcut, children })),
    [
      { label: 'Show / Hide (tap Ctrl, or Ctrl+Shift+Space)', enabled: true, visible: true,
        type: 'standard', toggle: null, icon: false, shortcut: null, children: [] },
      { label: 'Quit Vornell', enabled: true, visible: true, type: 'standard',
        toggle: null, icon: false, shortcut: null, children: [] },
    ],
  );
  assert.equal(item.Status, 'Active');
  // Nothing is written beside the icon, and the program gives the item neither title nor
  // tooltip: its Title is what the indicator library reports for an item without one, the
  // executable's own name.
  assert.equal(item.Title, path.basename(executable('VORNELL_PROBE')), 'no title of the program\'s');
  assert.equal(item.XAyatanaLabel, '', 'no text beside the icon');
  assert.equal(item.ToolTip, undefined, 'no tooltip');
  assert.ok(item.icon, `the icon ${item.IconThemePath}/${item.IconName} can be read`);
  const expected = await host.send({ cmd: 'pixels', file: path.join(REPO, 'icons/32x32.png') });
  assert.deepEqual(item.icon, expected, 'the tray shows the 32x32 default icon');

  const [toggle, quit] = item.layout.map((entry) => entry.id);
  const click = (menuId) => host.send({ cmd: 'click', sender, menu: item.Menu, id: menuId });

  // Hidden: summon beside the pointer.
  await xdotool('mousemove', '--sync', '640', '480');
  await click(toggle);
  const shown = await waitMapped(id);
  assert.deepEqual([shown.x, shown.y], [658, 498]);
  await waitFor('the summon', async () => (await pageGestures(probe)).length === 1);

  // Shown: finish, and the widget stays.
  await click(toggle);
  await waitFor('the finish', async () => (await pageGestures(probe)).length === 2);
  assert.deepEqual(await pageGestures(probe), ['summon', 'finish']);
  assert.equal((await windowInfo(id)).mapState, 'IsViewable');

  // Quit while the widget shows.
  await click(quit);
  assert.deepEqual(await probe.exit(), { code: 0, signal: null });
});

test('a start-up that fails at Control+Shift+Space never shows a tray', async (t) => {
  const host = await startTrayHost(t);
  const holder = await startProbe();
  t.after(() => holder.stop());
  await host.registrationOf(holder.pid);

  const vornell = startProgram(executable('VORNELL_BIN'));
  assert.deepEqual(await vornell.exit(), { code: 101, signal: null });
  assert.match(vornell.stderr, /Failed to setup app: error encountered during setup hook: /);
  assert.deepEqual(host.registrations.map((r) => r.pid), [holder.pid]);

  assert.deepEqual(await holder.quit(), { code: 0, signal: null });
});
