// Pasting and typing into another application: the page of the real program calls the commands
// through the real IPC bridge, and a real GTK text window (tests/e2e/target) receives the keys and
// the paste and records, for each change, whether the widget was mapped when it arrived.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { startDisplayWithout } from '../env/hide-extension.mjs';
import {
  Probe, executable, findWidget, readClipboard, readSelection, startProbe, startProgram,
  stopAll, waitFor, windowInfo, windowsByTitle,
} from './lib.mjs';

const run = promisify(execFile);

let app;
let target;
let widget;

before(async () => {
  app = await startProbe();
  widget = await findWidget(app.pid);
  target = new Probe(executable('VORNELL_PASTE_TARGET'));
  await target.waitEvent('ready');
  await target.command(`watch ${widget.id}`);
});
after(async () => {
  await run('setxkbmap', ['us']).catch(() => {});
  await stopAll();
});

// Each call settles as the page sees it: { resolved: value } or { rejected: text }.
function invokeAllIn(program, calls) {
  return program.evaluate(`
    const settle = (promise) => promise.then(
      (value) => ({ resolved: value }), (error) => ({ rejected: error }));
    return await Promise.all(${JSON.stringify(calls)}.map(
      ([command, args]) => settle(window.__VORNELL__.invoke(command, args))));
  `);
}
const invokeAll = (calls) => invokeAllIn(app, calls);
const invoke = async (command, args) => (await invokeAll([[command, args]]))[0];

// The keycodes held down, as the X server sees them.
const heldKeys = () => target.command('held');

// Typed keys reach the target after the command has returned: nothing in typing waits for them.
const typed = (text) => waitFor(`the target to hold ${JSON.stringify(text)}`,
  async () => (await target.command('text')) === text, { timeout: 5000 });

// The widget visible, as at the end of a take, and the target focused with `text` before the caret.
async function prepare(text = '') {
  await app.show();
  await target.command(`set ${JSON.stringify(text)}`);
  assert.equal(await target.command('focus'), true, 'the target has the keyboard focus');
}

test('insert_text pastes into the focused application while the widget is hidden', async () => {
  await prepare('before: ');
  assert.deepEqual(await invoke('insert_text', { text: 'hello wörld ✓' }), { resolved: null });
  // The paste arrived during the command, while the widget was still hidden.
  assert.deepEqual(await target.command('history'), [{ text: 'before: hello wörld ✓', watched: false }]);
  assert.equal(await app.visible(), true, 'the widget is back');
  assert.equal(await readClipboard(), 'hello wörld ✓');
  assert.equal(await readSelection({ selection: 'primary' }), 'hello wörld ✓');
  assert.deepEqual(await heldKeys(), [], 'no key stays down');
});

test('both selections offer the text as STRING only where it is Latin-1', async () => {
  const cases = [
    // text, STRING (Latin-1) or undefined when the owner refuses it
    ['Grüße, ½ café\tend\nline', 'Grüße, ½ café\tend\nline'],
    ['hello wörld ✓', undefined],
    ['Ωμέγα', undefined],
  ];
  for (const [text, string] of cases) {
    await prepare('');
    assert.deepEqual(await invoke('insert_text', { text }), { resolved: null });
    for (const selection of ['clipboard', 'primary']) {
      assert.equal(await readSelection({ selection, target: 'STRING', encoding: 'latin1' }), string,
        `${selection} ${JSON.stringify(text)}`);
      const targets = (await readSelection({ selection, target: 'TARGETS' })).split('\n');
      assert.equal(targets.includes('STRING'), string !== undefined, `${selection} ${JSON.stringify(text)}`);
      assert.equal(await readSelection({ selection, target: 'UTF8_STRING' }), text);
    }
  }
});

test('insert_text pastes into a terminal, without the control characters of the text', async (t) => {
  const folder = await mkdtemp(path.join(tmpdir(), 'vornell-xterm-'));
  t.after(() => rm(folder, { recursive: true, force: true }));
  const received = path.join(folder, 'received');
  // The terminal hands every byte to `cat` as it arrives, without echo or line editing.
  const xterm = startProgram('xterm', {
    args: ['-T', 'Vornell xterm target', '-geometry', '60x10+40+40', '-e', 'sh', '-c',
      `stty -icanon -echo; exec cat > '${received}'`],
    env: { LC_ALL: 'C.UTF-8' },
  });
  t.after(() => xterm.stop());
  const [id] = await waitFor('the xterm window', async () => {
    const ids = await windowsByTitle('Vornell xterm target');
    return ids.length > 0 && ids;
  });
  // The file appears once the terminal's line editing is off.
  await waitFor('the terminal\'s program', () => existsSync(received));
  const cases = [
    // pasted text, what the terminal's program reads
    ['echo grüße ✓', 'echo grüße ✓'],
    // ESC [201~ would end a bracketed paste early and run the rest as typed keys.
    ['a\u001b[201~; rm x\u0007\u009b\u0000b\tc', 'a[201~; rm xb\tc'],
  ];
  let expected = '';
  for (const [text, arrives] of cases) {
    await app.show();
    await run('xdotool', ['windowfocus', '--sync', String(id)]);
    assert.deepEqual(await invoke('insert_text', { text }), { resolved: null });
    expected += arrives;
    await waitFor(`xterm to read ${JSON.stringify(expected)}`,
      async () => (await readFile(received, 'utf8')) === expected, { timeout: 5000 }).catch(async () =>
      assert.equal(await readFile(received, 'utf8'), expected));
    assert.deepEqual(await heldKeys(), [], 'no key stays down');
  }
});

test('replace_with erases the characters left of the caret, then pastes', async () => {
  const cases = [
    // before the caret, erase, text, after
    ['one two three', 5, 'THREE', 'one two THREE'],
    ['keep', 0, ' more', 'keep more'],
  ];
  for (const [before, erase, text, after] of cases) {
    await prepare(before);
    assert.deepEqual(await invoke('replace_with', { erase, text }), { resolved: null });
    assert.equal(await target.command('text'), after, `erase ${erase}`);
    assert.equal(await app.visible(), true);
  }
});

test('type_text types characters that no key of the layout types, unless the widget has the focus', async () => {
  await prepare('');
  // More distinct characters than the keyboard map has spare keycodes for (19 on Xvfb).
  const text = 'Grüße, 東京! Ωμέγα ✓\tend\nnext line: 一二三四五六七八九十百千万円日月火水木金土';
  assert.deepEqual(await invoke('type_text', { text }), { resolved: true });
  await typed(text);
  // A NUL has no key, like the other control characters; the text after it is typed all the same.
  assert.deepEqual(await invoke('type_text', { text: ' before\u0000after' }), { resolved: true });
  await typed(`${text} beforeafter`);

  await run('xdotool', ['windowfocus', '--sync', widget.id]);
  assert.deepEqual(await invoke('type_text', { text: 'nothing' }), { resolved: false });
  assert.equal(await target.command('text'), `${text} beforeafter`);
});

// Without a window manager the X focus may be PointerRoot: typed keys go to whatever window is
// under the pointer, the widget's page among them, which would take them as keys of its own.
test('type_text with the focus following the pointer types nothing while the pointer is over the widget', async () => {
  await prepare('');
  await app.evaluate(`
    window.__keys = [];
    if (!window.__recordingKeys) {
      window.__recordingKeys = true;
      window.addEventListener('keydown', (event) => window.__keys.push(event.key), true);
    }
    return null;`);
  await run('xdotool', ['windowmove', widget.id, '1200', '600']);
  await waitFor('the widget in its place', async () => (await windowInfo(widget.id)).x === 1200);
  const [targetId] = await windowsByTitle('Paste target');
  const place = await windowInfo(targetId);
  assert.ok(place.x + place.width < 1200 || place.y + place.height < 600, 'the widget is off the target');
  await target.command('pointer-root');
  try {
    await run('xdotool', ['mousemove', '--sync', '1300', '700']);
    assert.deepEqual(await invoke('type_text', { text: 'nothing' }), { resolved: false });
    await run('xdotool', ['mousemove', '--sync', String(place.x + place.width / 2), String(place.y + place.height / 2)]);
    assert.deepEqual(await invoke('type_text', { text: 'typed' }), { resolved: true });
    await typed('typed');
    assert.deepEqual(await app.evaluate('return window.__keys'), [], 'keys the page received');
  } finally {
    await target.command('focus');
  }
});

test('type_text changes the keyboard map once to borrow keys for the missing characters and once to give them back', async () => {
  const keymap = async () => (await run('xkbcomp', ['-xkb', process.env.DISPLAY, '-'])).stdout;
  for (const layout of ['us', 'us,ru']) {
    await run('setxkbmap', ['-layout', layout]);
    await prepare('');
    const before = await keymap();
    const changes = await target.command('map-changes');
    const text = 'Tōkyō 東京, Ōsaka 大阪 ✓';
    assert.deepEqual(await invoke('type_text', { text }), { resolved: true }, layout);
    await typed(text);
    assert.equal(await target.command('map-changes') - changes, 2, layout);
    // The keys between the borrowed ones went back to the server unchanged.
    assert.equal(await keymap(), before, layout);
  }
  await run('setxkbmap', ['us']);
});

test('two inserts issued back to back paste both, and the second stays on the clipboard', async () => {
  await prepare('');
  const results = await invokeAll([
    ['insert_text', { text: 'first ' }],
    ['insert_text', { text: 'second' }],
  ]);
  assert.deepEqual(results, [{ resolved: null }, { resolved: null }]);
  assert.deepEqual(await target.command('history'), [
    { text: 'first ', watched: false },
    { text: 'first second', watched: false },
  ]);
  assert.equal(await readClipboard(), 'second');
  assert.equal(await app.visible(), true);
});

test('other keyboard layouts still paste and type', async () => {
  const layouts = [
    ['de'], // QWERTZ
    ['us', 'dvorak'], // "v" on another key
    ['ru'], // no key types "v"
    ['us,ru', undefined, 1], // a Latin group, but the Cyrillic one active
  ];
  for (const [layout, variant, group = 0] of layouts) {
    const name = [layout, variant, group && `group ${group}`].filter(Boolean).join(' ');
    await run('setxkbmap', ['-layout', layout, ...(variant ? ['-variant', variant] : [])]);
    assert.equal(await target.command(`group ${group}`), group, name);
    await prepare('');
    assert.deepEqual(await invoke('insert_text', { text: 'pasted ' }), { resolved: null }, name);
    assert.deepEqual(await invoke('type_text', { text: 'Zürich? yes' }), { resolved: true }, name);
    await typed('pasted Zürich? yes').catch(async () =>
      assert.fail(`${name}: the target holds ${JSON.stringify(await target.command('text'))}`));
    assert.deepEqual(await heldKeys(), [], `${name}: no key stays down`);
  }
});

// After the program has ended: one program at a time holds the global shortcut.
test('the pasted text outlives the program where a clipboard manager runs', async () => {
  const manager = new Probe(executable('VORNELL_PASTE_TARGET'));
  await manager.waitEvent('ready');
  assert.equal(await manager.command('manage'), true);
  await prepare('');
  assert.deepEqual(await invoke('insert_text', { text: 'kept ✓' }), { resolved: null });
  assert.equal((await app.quit()).code, 0);
  assert.equal(await readClipboard(), 'kept ✓');

  // A termination signal ends the program as a quit does, the hand-over included.
  const signalled = await startProbe();
  assert.deepEqual(await invokeAllIn(signalled, [['insert_text', { text: 'kept after SIGTERM' }]]),
    [{ resolved: null }]);
  signalled.child.kill('SIGTERM');
  assert.deepEqual(await signalled.exit(), { code: 0, signal: null });
  assert.equal(await readClipboard(), 'kept after SIGTERM');
});

test('without XTest on the display the commands fail with the synthesiser\'s text', async (t) => {
  const display = await startDisplayWithout('XTEST');
  t.after(() => display.close());
  const lonely = await startProbe({ env: { DISPLAY: display.name } });
  t.after(() => lonely.stop());
  await lonely.show();
  const failure = { rejected: 'no connection could be established: (failed creating event source)' };
  assert.deepEqual(await invokeAllIn(lonely, [['insert_text', { text: 'not pasted' }]]), [failure]);
  assert.equal(await lonely.visible(), false, 'the widget stays hidden');
  assert.equal(await readClipboard(), 'not pasted', 'the clipboard keeps what it received');
  assert.deepEqual(await invokeAllIn(lonely, [['type_text', { text: 'x' }]]), [failure]);
});
