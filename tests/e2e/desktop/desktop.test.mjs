// The program on a real desktop: a window manager from Debian (VORNELL_E2E_WM, started by
// with-desktop.sh), real applications from Debian as paste targets (xterm, mousepad, Chromium's
// text area) and the keyboard layouts users have. One table of cases; each summons the widget
// (a shortcut or the tray), inserts a text through the page's own IPC call as a take's end does,
// and checks what the application received, where the keyboard focus is after the summon and
// after the insert, that the widget is drawn above the application, and that no key stays held.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  click, findWidget, recordPageGestures, pageGestures, sleep, startProbe, stopAll, TrayHost,
  waitFor, waitMapped, windowInfo,
} from '../app/lib.mjs';
import {
  ChromiumTextArea, focus, focusApp, invokeFromPage, Mousepad, run, xdotool, xstate, XTerm,
} from './apps.mjs';

const WM = process.env.VORNELL_E2E_WM;

// --- the desktop --------------------------------------------------------------------------------

async function setLayout(layout) {
  // "us,ru/1": both layouts, the second one active.
  const [layouts, group] = layout.split('/');
  await run('setxkbmap', '-layout', layouts);
  if (group) await xstate('group', group);
}

// Whether window `above` is stacked over window `below`, both as children of the root (their
// frames, where the window manager gave them one).
async function stackedAbove(above, below) {
  const [a, b, stack] = await Promise.all([
    xstate('ancestor', above), xstate('ancestor', below), xstate('stack')]);
  return stack.indexOf(a) > stack.indexOf(b);
}

const heldKeys = () => xstate('keys');

// --- the table ----------------------------------------------------------------------------------
// Every application with every window manager under `us`; the other layouts with a subset. The
// first row of each application has the user click into the widget first (xfwm4 then focused the
// widget on every later show); `fullscreen` rows summon over the application in full screen.
const CASES = [
  { app: 'mousepad', layout: 'us', gesture: 'shortcut', text: 'hello wörld ✓', clickedFirst: true },
  { app: 'chromium', layout: 'us', gesture: 'shortcut', text: 'Grüße aus Köln', clickedFirst: true },
  { app: 'xterm', layout: 'us', gesture: 'tray', text: 'echo "it works" && ls -l', clickedFirst: true },
  { app: 'mousepad', layout: 'de', gesture: 'tray', text: 'Zürich, Straße; yz' },
  { app: 'chromium', layout: 'ru', gesture: 'shortcut', text: 'Привет, мир!' },
  { app: 'mousepad', layout: 'ru', gesture: 'shortcut', text: 'съешь же ещё' },
  { app: 'chromium', layout: 'us,ru/1', gesture: 'tray', text: 'mixed: да / yes' },
  { app: 'xterm', layout: 'us,ru/1', gesture: 'shortcut', text: 'терминал ok' },
  { app: 'xterm', layout: 'de', gesture: 'shortcut', text: 'über 42' },
  { app: 'xterm', layout: 'ru', gesture: 'tray', text: 'ру: ok' },
  // A text from the server that would end the terminal's bracketed paste arrives without its
  // control characters.
  { app: 'xterm', layout: 'us', gesture: 'shortcut', text: 'a\x1b[201~b\x07\tc',
    arrives: 'a[201~b\tc' },
  { app: 'chromium', layout: 'us', gesture: 'shortcut', text: 'over the full screen', fullscreen: true },
  { app: 'xterm', layout: 'us', gesture: 'tray', text: 'full screen terminal', fullscreen: true },
];

let probe;
let widget;
let tray;
const apps = {};

before(async () => {
  assert.ok(WM, 'VORNELL_E2E_WM names the window manager');
  // A panel for the whole file, which stopAll ends.
  tray = new TrayHost();
  await tray.waitEvent('watching', { timeout: 10000 });
  probe = await startProbe();
  widget = await findWidget(probe.pid);
  const [registration] = await Promise.all([
    tray.registrationOf(probe.pid),
    ...Object.entries({ xterm: new XTerm(), mousepad: new Mousepad(), chromium: new ChromiumTextArea() })
      .map(async ([name, app]) => { await app.start(); apps[name] = app; }),
  ]);
  const item = await tray.send({ cmd: 'item', sender: registration.sender, path: registration.path });
  tray.toggle = () => tray.send({ cmd: 'click', sender: registration.sender, menu: item.Menu, id: item.layout[0].id });
});

after(async () => {
  await apps.chromium?.stop();
  await stopAll();
});

const invoke = (command, args) => invokeFromPage(probe, command, args);

async function widgetMapped() { return (await windowInfo(widget.id)).mapState === 'IsViewable'; }

// A user's click into the widget's status line; then the widget goes as the close button does.
async function clickIntoWidget() {
  await probe.show();
  const shown = await waitMapped(widget.id);
  const at = await probe.evaluate(`
    const r = document.getElementById('status').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  await click(shown.x + at.x, shown.y + at.y);
  await waitFor('the clicked widget to have the focus', async () => (await focus()).focused === widget.id,
    { timeout: 3000 });
  assert.deepEqual(await invoke('hide_widget', {}), { resolved: null });
}

test(`summon and insert under ${WM}`, async (t) => {
  for (const row of CASES) {
    const name = `${row.app}, ${row.layout}, ${row.gesture}${row.fullscreen ? ', full screen' : ''}` +
      `${row.clickedFirst ? ', after a click into the widget' : ''}: ${JSON.stringify(row.text)}`;
    await t.test(name, { timeout: 60000 }, async () => {
      const app = apps[row.app];
      await setLayout('us');
      if (await widgetMapped()) await invoke('hide_widget', {});
      await focusApp(app);
      if (row.clickedFirst) {
        await clickIntoWidget();
        await focusApp(app);
      }
      if (row.fullscreen) {
        await run('wmctrl', '-i', '-r', app.id, '-b', 'add,fullscreen');
        // i3 keeps a terminal's size increments: within a character cell of the screen's width.
        await waitFor('the application in full screen', async () =>
          (await windowInfo(app.id)).width > 1920 - 16, { timeout: 5000 });
      }
      try {
        await app.clear();
        await setLayout(row.layout);
        await recordPageGestures(probe);

        // Over the application itself: where the focus follows the mouse (i3), the pointer
        // over another window would give that window the focus.
        const window = await windowInfo(app.id);
        await xdotool('mousemove', String(window.x + 40 + 10 * CASES.indexOf(row)), String(window.y + 60));
        if (row.gesture === 'tray') await tray.toggle();
        else await xdotool('key', 'ctrl+shift+space');
        await waitMapped(widget.id);
        await waitFor('the summon', async () => (await pageGestures(probe)).length === 1);
        assert.deepEqual(await focus(), { focused: app.id, active: app.id }, 'focus after the summon');
        assert.ok(await stackedAbove(widget.id, app.id), 'the widget is drawn above the application');

        assert.deepEqual(await invoke('insert_text', { text: row.text }), { resolved: null });
        assert.equal(await probe.visible(), true, 'the widget is back after the insert');
        assert.ok(await stackedAbove(widget.id, app.id), 'the widget is back above the application');
        assert.deepEqual(await focus(), { focused: app.id, active: app.id }, 'focus after the insert');
        assert.deepEqual(await heldKeys(), [], 'no key stays held');

        await setLayout('us');
        const arrived = await waitFor('the text to arrive', async () => {
          const text = await app.read();
          return text === (row.arrives ?? row.text) ? text : undefined;
        }, { timeout: 4000 }).catch(async () => app.read());
        assert.equal(arrived, row.arrives ?? row.text, 'the text that arrived');
      } finally {
        if (row.fullscreen) await run('wmctrl', '-i', '-r', app.id, '-b', 'remove,fullscreen');
      }
    });
  }
});

test(`under ${WM} a click into the settings panel lets the user type there`, async () => {
  await setLayout('us');
  if (await widgetMapped()) await invoke('hide_widget', {});
  await focusApp(apps.mousepad);
  // Without an API key the summon opens the settings panel.
  await xdotool('key', 'ctrl+shift+space');
  const shown = await waitMapped(widget.id);
  assert.equal(await probe.evaluate(`return getComputedStyle(document.getElementById('settings')).display`), 'block');
  const at = await probe.evaluate(`
    const input = document.getElementById('server');
    input.value = '';
    const r = input.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  await click(shown.x + at.x, shown.y + at.y);
  await waitFor('the widget to have the focus', async () => (await focus()).focused === widget.id,
    { timeout: 3000 });
  await xdotool('type', '--delay', '30', 'http://x.test');
  await waitFor('the typed address', async () =>
    (await probe.evaluate(`return document.getElementById('server').value`)) === 'http://x.test',
  { timeout: 3000 });
  // Closing the widget hands the focus back to the application it came from.
  assert.deepEqual(await invoke('hide_widget', {}), { resolved: null });
  await waitFor('the focus back on mousepad', async () => (await focus()).focused === apps.mousepad.id,
    { timeout: 3000 });
});

test(`under ${WM} a widget taken off the screen behind the program's back comes back on the next summon`, async () => {
  await setLayout('us');
  await probe.show();
  await waitMapped(widget.id);
  await xdotool('windowunmap', '--sync', widget.id);
  assert.equal(await probe.visible(), false, 'not on the screen: not visible');
  await recordPageGestures(probe);
  await xdotool('key', 'ctrl+shift+space');
  await waitMapped(widget.id);
  await waitFor('the summon', async () => (await pageGestures(probe)).length === 1);
  assert.deepEqual(await pageGestures(probe), ['summon']);
  await sleep(100);
  assert.equal(await probe.visible(), true);
});

// Moves and sizes an application's window; i3 takes it out of its tiling for that.
async function placeWindow(app, { x, y, width, height }) {
  if (WM === 'i3') {
    await run('i3-msg', `[id="${app.id}"] floating enable, resize set ${width} px ${height} px, ` +
      `move position ${x} px ${y} px`);
  } else {
    await xdotool('windowsize', app.id, String(width), String(height));
    await xdotool('windowmove', app.id, String(x), String(y));
  }
  await waitFor(`${app.constructor.name} in its place`, async () => {
    const at = await windowInfo(app.id);
    return Math.abs(at.x - x) < 60 && Math.abs(at.y - y) < 60;
  }, { timeout: 5000 });
}

const contains = (r, [x, y]) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;

// The keyboard focus on one application, the pointer resting on another one where the widget
// appears: at the screen's corner, where the placement keeps the widget over the pointer, and
// the user may click into it as well. The widget's going (the paste's hide, the end of the take)
// must not hand the focus to the application under the pointer, whatever the window manager's
// focus policy (i3 focuses the window that the pointer enters): the words go to the application
// the user was typing in, and so do the user's next keys.
const UNDER_POINTER = [
  { typing: 'mousepad', below: 'xterm', clicked: false, text: 'the corner: ü ok' },
  { typing: 'xterm', below: 'mousepad', clicked: true, text: 'after a click: ü ok' },
];

test(`under ${WM} the words go to the focused application, not to the one under the widget`, async (t) => {
  // Near the screen's bottom-right corner, inside the window below, whose frame (a title bar)
  // must fit on the screen too.
  const corner = [1880, 1000];
  for (const row of UNDER_POINTER) {
    const name = `typing in ${row.typing}, the pointer on ${row.below}` +
      `${row.clicked ? ', a click into the widget' : ''}`;
    await t.test(name, { timeout: 60000 }, async () => {
      const typing = apps[row.typing];
      const below = apps[row.below];
      await setLayout('us');
      if (await widgetMapped()) await invoke('hide_widget', {});
      await placeWindow(typing, { x: 0, y: 0, width: 800, height: 500 });
      await placeWindow(below, { x: 1200, y: 500, width: 700, height: 540 });
      await focusApp(below);
      await below.clear();
      await xdotool('mousemove', String(corner[0]), String(corner[1]));
      await focusApp(typing);
      await typing.clear();
      assert.ok(contains(await windowInfo(below.id), corner), `the pointer rests on ${row.below}`);
      assert.ok(!contains(await windowInfo(typing.id), corner), `${row.typing} is not under the pointer`);

      await recordPageGestures(probe);
      await xdotool('key', 'ctrl+shift+space');
      const shown = await waitMapped(widget.id);
      await waitFor('the summon', async () => (await pageGestures(probe)).length === 1);
      assert.ok(contains(shown, corner), 'the widget covers the pointer');
      if (row.clicked) {
        const at = await probe.evaluate(`
          const r = document.getElementById('status').getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
        await click(shown.x + at.x, shown.y + at.y);
        await waitFor('the clicked widget to have the focus',
          async () => (await focus()).focused === widget.id, { timeout: 3000 });
      } else {
        assert.deepEqual(await focus(), { focused: typing.id, active: typing.id }, 'focus after the summon');
      }

      assert.deepEqual(await invoke('insert_text', { text: row.text }), { resolved: null });
      assert.deepEqual(await focus(), { focused: typing.id, active: typing.id }, 'focus after the insert');
      // The end of the take: the widget goes for good. A window manager takes a while to act on
      // what the pointer did.
      assert.deepEqual(await invoke('hide_widget', {}), { resolved: null });
      await sleep(300);
      assert.deepEqual(await focus(), { focused: typing.id, active: typing.id }, 'focus after the hide');
      await xdotool('type', '--delay', '30', ' next');

      const expected = `${row.text} next`;
      const arrived = await waitFor('the text to arrive', async () => {
        const text = await typing.read();
        return text === expected ? text : undefined;
      }, { timeout: 4000 }).catch(async () => typing.read());
      assert.equal(arrived, expected, `what ${row.typing} received`);
      await focusApp(below);
      assert.equal(await below.read(), '', `what ${row.below} received`);
    });
  }
});
