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
        await waitFor('the application in full screen', async () =>
          (await windowInfo(app.id)).width === 1920, { timeout: 5000 });
      }
      try {
        await app.clear();
        await setLayout(row.layout);
        await recordPageGestures(probe);

        await xdotool('mousemove', String(200 + 10 * CASES.indexOf(row)), '150');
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
