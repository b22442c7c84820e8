// The keyboard on a real desktop (a window manager from Debian, VORNELL_E2E_WM): the program's
// keys meet the user's hand. Modifiers that the user still holds while the page pastes or types
// (through xdotool, as a tool holds them, or on the display's own keyboard device, as a hand
// does) neither spoil the text nor stay changed; Control with the mouse in a real Chromium page
// summons nothing; doubled letters arrive in LibreOffice Writer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  findWidget, pageGestures, recordPageGestures, sleep, startProbe, stopAll, waitFor, windowInfo,
  windowsByTitle,
} from '../app/lib.mjs';
import {
  ChromiumTextArea, focusApp, invokeFromPage, Mousepad, run, Writer, xdotool, xstate, XTerm,
} from './apps.mjs';

const WM = process.env.VORNELL_E2E_WM;

// The display's keyboards: xdotool's keys go through the XTEST keyboard, the program's too.
const XTEST = 'Virtual core XTEST keyboard';
const HAND = 'Xvfb keyboard';
const HOLDS = {
  xdotool: { keyboard: XTEST, press: (key) => xdotool('keydown', key), release: (key) => xdotool('keyup', key) },
  hand: {
    keyboard: HAND,
    press: (key) => xstate('device-key', HAND, key, 'down'),
    release: (key) => xstate('device-key', HAND, key, 'up'),
  },
};
// Their key codes under the display's us layout.
const MODIFIERS = { Control_L: 37, Shift_L: 50, Alt_L: 64, Super_L: 133 };

// What the page asks for, and what the application then holds. Each Control+Left in mousepad
// jumps a word and each Shift+Left… a word too: with the modifier kept down the erase takes
// words instead of characters.
const COMMANDS = [
  { app: 'xterm', command: 'insert_text', args: { text: 'Hello World 1' }, arrives: 'Hello World 1' },
  { app: 'mousepad', command: 'insert_text', args: { text: 'Hello World 1' }, arrives: 'Hello World 1' },
  { app: 'chromium', command: 'insert_text', args: { text: 'Hello World 1' }, arrives: 'Hello World 1' },
  { app: 'xterm', command: 'type_text', args: { text: 'Hello World 1' }, arrives: 'Hello World 1', result: true },
  { app: 'mousepad', command: 'replace_with', before: 'one two three four', args: { erase: 4, text: 'FOUR' },
    arrives: 'one two three FOUR' },
];

let probe;
let widget;
const apps = {};

before(async () => {
  assert.ok(WM, 'VORNELL_E2E_WM names the window manager');
  probe = await startProbe();
  widget = await findWidget(probe.pid);
  await Promise.all(Object.entries({
    xterm: new XTerm(), mousepad: new Mousepad(), chromium: new ChromiumTextArea(), writer: new Writer(),
  }).map(async ([name, app]) => { await app.start(); apps[name] = app; }));
});

after(async () => {
  await apps.chromium?.stop();
  await stopAll();
});

const invoke = (command, args) => invokeFromPage(probe, command, args);

async function hideWidget() {
  if ((await windowInfo(widget.id)).mapState === 'IsViewable') await invoke('hide_widget', {});
}

// The application focused and empty (or holding `before`), the widget hidden, no key down.
async function prepare(app, before) {
  await hideWidget();
  // Out of the way, and where a click into the application moves it from (xdotool's mousemove
  // --sync waits for a move).
  await xdotool('mousemove', '0', '0');
  await focusApp(app);
  await app.clear();
  if (before) await xdotool('type', '--delay', '20', before);
  assert.deepEqual(await xstate('keys'), [], 'no key down before the command');
}

async function arrived(app, expected) {
  return waitFor('the text to arrive', async () => {
    const text = await app.read();
    return text === expected ? text : undefined;
  }, { timeout: 4000 }).catch(async () => app.read());
}

// The keys down on each keyboard that has any.
async function held() {
  return Object.fromEntries(Object.entries(await xstate('held')).filter(([, keys]) => keys.length > 0));
}

test(`under ${WM} the keys that the user holds neither spoil the text nor change`, async (t) => {
  for (const [modifier, code] of Object.entries(MODIFIERS)) {
    for (const [how, hold] of Object.entries(HOLDS)) {
      for (const row of COMMANDS) {
        await t.test(`${row.command} into ${row.app}, ${modifier} held by ${how}`, { timeout: 30000 }, async () => {
          const app = apps[row.app];
          await prepare(app, row.before);
          await hold.press(modifier);
          try {
            assert.deepEqual(await invoke(row.command, row.args), { resolved: row.result ?? null });
            assert.deepEqual(await held(), { [hold.keyboard]: [code] }, 'the held key is down again, and only it');
          } finally {
            await hold.release(modifier);
          }
          assert.deepEqual(await xstate('keys'), [], 'nothing stays down once it is let go');
          assert.equal(await arrived(app, row.arrives), row.arrives);
        });
      }
    }
  }
});

test(`under ${WM} a key let go during an insert is not pressed again`, async (t) => {
  for (const [how, hold] of Object.entries(HOLDS)) {
    await t.test(`Control held by ${how}`, { timeout: 30000 }, async () => {
      await prepare(apps.mousepad);
      await hold.press('Control_L');
      // The session lets go of Control about 180 ms in and pastes until about 460 ms.
      const done = invoke('insert_text', { text: 'let go' });
      await sleep(260);
      await hold.release('Control_L');
      assert.deepEqual(await done, { resolved: null });
      assert.deepEqual(await xstate('keys'), []);
      assert.equal(await arrived(apps.mousepad, 'let go'), 'let go');
    });
  }
});

// Chromium opens a link that is clicked with Control in a new tab and zooms on Control+wheel.
test(`under ${WM} Control+click on a link and Control+wheel in Chromium summon nothing`, async () => {
  await hideWidget();
  const page = await apps.chromium.browser.newPage({ viewport: null });
  try {
    await page.setContent(`<title>vornell-e2e-link</title><a id="link" href="about:blank#opened"
      style="position:fixed;left:0;top:0;width:100%;height:100%;font-size:40px">a link</a>`);
    const id = await waitFor('the link window', async () =>
      (await windowsByTitle('vornell-e2e-link - Chromium'))[0], { timeout: 30000 });
    await focusApp({ id, constructor: { name: 'the link page' } });
    const window = await windowInfo(id);
    await xdotool('mousemove', '--sync', String(window.x + window.width / 2), String(window.y + window.height / 2));
    await recordPageGestures(probe);

    const opened = page.context().waitForEvent('page', { timeout: 10000 });
    await xdotool('keydown', 'Control_L', 'click', '1', 'keyup', 'Control_L');
    const tab = await opened;
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'about:blank#opened', 'the link opened in a new tab');
    await xdotool('keydown', 'Control_L', 'click', '4', 'keyup', 'Control_L');
    await xdotool('keydown', 'Control_L', 'click', '5', 'keyup', 'Control_L');
    await sleep(700);
    assert.deepEqual(await pageGestures(probe), [], 'no summon');

    // The listener listens: a lone tap summons.
    await xdotool('key', 'Control_L');
    await waitFor('the summon', async () => (await pageGestures(probe)).length === 1);
    assert.deepEqual(await pageGestures(probe), ['summon']);
    await invoke('hide_widget', {});
  } finally {
    await page.context().close();
  }
});

// Writer tells key repeat by a release and a press of one key at one moment, and dropped such
// pairs: "balloon committee" came as "balon comite", "éé" as "é". The French layout types "é"
// with a key of its own, as "l" and "o" are typed under "us". (A character that the layout lacks
// goes on a borrowed keycode instead, which Writer reads correctly only if it handles the keys
// within the 100 ms before the keycode is given back.)
test(`under ${WM} doubled letters arrive in LibreOffice Writer`, async (t) => {
  for (const [layout, text] of [['us', 'Balloon committee Mississippi 1100'], ['fr', 'Balloon éé']]) {
    await t.test(`${layout}: ${text}`, async () => {
      await prepare(apps.writer);
      await run('setxkbmap', '-layout', layout);
      try {
        assert.deepEqual(await invoke('type_text', { text }), { resolved: true });
      } finally {
        await run('setxkbmap', '-layout', 'us');
      }
      assert.equal(await arrived(apps.writer, text), text);
    });
  }
});
