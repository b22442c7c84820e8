// The widget's settings in the real program: the API key kept in the desktop's Secret Service
// (GNOME Keyring here) and nowhere else, the other settings in the page's local storage across
// runs, a store that is not there, and the account links handed to the desktop's default browser
// on a real click, with the open panel fitting the real web view's window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { startProbe, stopAll, findWidget, windowInfo, click, waitFor } from './lib.mjs';
import { ITEM, LOCKED, keyringAt, privateBus, startKeyring } from './keyring-lib.mjs';
import { startFakeCloud } from '../../fixtures/cloud/server.mjs';
import { PANEL_FITS, PANEL_FITTING } from '../../page/panel.js';

const execFileAsync = promisify(execFile);
const ROOT = process.env.VORNELL_E2E_ROOT;

after(stopAll);

const { keptKey } = keyringAt({});

async function itemCount() {
  const { stdout } = await execFileAsync('secret-tool', ['search', '--all', ...ITEM.slice(2)], { timeout: 10000 });
  return stdout.split('\n').filter((line) => line.startsWith('[')).length;
}

// The page has loaded its settings and wired its controls once the Server field is filled.
async function startWidget(options) {
  const probe = await startProbe(options);
  await waitFor('the settings to load', () => probe.evaluate(`return document.getElementById('server').value !== ''`));
  return probe;
}

const change = (probe, id, value) => probe.evaluate(`
  const field = document.getElementById(${JSON.stringify(id)});
  field.value = ${JSON.stringify(value)};
  field.dispatchEvent(new Event('change'));
  return null;
`);

const shown = (probe) => probe.evaluate(`
  const $ = (id) => document.getElementById(id);
  return {
    server: $('server').value, apiKey: $('apiKey').value, tone: $('tone').value,
    state: document.body.dataset.state, status: $('status').textContent,
    storage: JSON.stringify({ ...localStorage }),
  };
`);

const status = (probe) => probe.evaluate(`return document.getElementById('status').textContent`);

// Every regular file under `dir` whose bytes hold `text` in UTF-8 or UTF-16 (the web view keeps
// local storage as UTF-16).
function filesHolding(dir, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const found = [];
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const file = path.join(at, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile() && statSync(file).size < 256 * 1024 * 1024) {
        const bytes = readFileSync(file);
        if (needles.some((n) => bytes.includes(n))) found.push(path.relative(dir, file));
      }
    }
  };
  walk(dir);
  return found;
}

test('the key lives in the Secret Service across runs, the rest in local storage', async () => {
  const typed = `qb_live_typed_${randomBytes(8).toString('hex')}`;
  const exchanged = `qb_live_exchanged_${randomBytes(8).toString('hex')}`;
  const cloud = await startFakeCloud({ codes: { 'e2e.connect-code': exchanged } });
  const stderr = [];
  try {
    // First run: nothing kept yet.
    let probe = await startWidget();
    assert.deepEqual(await shown(probe), {
      server: 'https://vornell.app', apiKey: '', tone: 'email', state: 'idle', status: 'Ctrl+Shift+Space anywhere',
      storage: '{}',
    });
    await change(probe, 'server', `${cloud.url}/`);
    await change(probe, 'tone', 'notes');
    await change(probe, 'apiKey', `  ${typed} `);
    await waitFor('the typed key in the Secret Service', async () => (await keptKey()) === typed);
    // A connect code, exchanged by the real web view across origins, replaces it.
    await change(probe, 'apiKey', 'e2e.connect-code');
    await waitFor('the exchange', async () => (await status(probe)) === 'Connected ✓');
    await waitFor('the exchanged key in the Secret Service', async () => (await keptKey()) === exchanged);
    assert.equal(await itemCount(), 1);
    const exchange = cloud.requests.filter((r) => r.method === 'POST');
    assert.deepEqual(exchange.map((r) => [r.path, r.body, r.headers.origin]),
      [['/api/connect/exchange', '{"token":"e2e.connect-code"}', 'vornell://localhost']]);
    assert.deepEqual(await probe.quit(), { code: 0, signal: null });
    stderr.push(probe.stderr);

    // Second run: the key comes from the store, the choices from local storage.
    probe = await startWidget();
    const second = await shown(probe);
    assert.deepEqual([second.server, second.apiKey, second.tone, second.state], [cloud.url, exchanged, 'notes', 'idle']);
    assert.equal(second.storage, JSON.stringify({
      quillbrae: JSON.stringify({ server: cloud.url, language: 'auto', tone: 'notes', pack: 'generic' }),
    }));
    await change(probe, 'apiKey', '');
    await waitFor('the item to go', async () => (await keptKey()) === null);
    assert.deepEqual(await probe.quit(), { code: 0, signal: null });
    stderr.push(probe.stderr);

    // Third run: no key, and no failure either.
    probe = await startWidget();
    const third = await shown(probe);
    assert.deepEqual([third.apiKey, third.state, third.status], ['', 'idle', 'Ctrl+Shift+Space anywhere']);
    assert.deepEqual(await probe.quit(), { code: 0, signal: null });
    stderr.push(probe.stderr);

    // The search reaches the web view's storage on disk: the settings are there.
    assert.notDeepEqual(filesHolding(path.join(process.env.XDG_DATA_HOME, 'vornell'), cloud.url), []);
    for (const key of [typed, exchanged]) {
      assert.deepEqual(filesHolding(ROOT, key), [], `files that hold ${key}`);
      assert.ok(!stderr.join('\n').includes(key), 'standard error holds the key');
    }
  } finally {
    await cloud.close();
  }
});

test('a locked keyring: the kept key is reported locked, not absent, without holding the shell', async () => {
  // Its bus starts no prompter: no unlock prompt can be shown.
  const keyring = await startKeyring(ROOT, 'keyring-');
  const probe = await startWidget({ env: keyring.env });
  const calls = (list) => probe.evaluate(`
    const order = [];
    const settle = (name, promise) => promise.then(
      (value) => { order.push(name); return { resolved: value }; },
      (error) => { order.push(name); return { rejected: error }; });
    const answers = await Promise.all(${JSON.stringify(list)}.map(
      ([command, args]) => settle(command, window.__VORNELL__.invoke(command, args))));
    return { answers, order };
  `);
  // A key with a NUL character is kept and comes back whole.
  const key = 'qb_live_before\u0000after';
  assert.deepEqual((await calls([['set_api_key', { key }], ['get_api_key', {}]])).answers,
    [{ resolved: null }, { resolved: key }]);

  await keyring.lock();
  const locked = await calls([['get_api_key', {}], ['hide_widget', {}]]);
  assert.deepEqual(locked.answers, [{ rejected: LOCKED }, { resolved: null }]);
  // The shell took the second call while the store was still answering the first.
  assert.deepEqual(locked.order, ['hide_widget', 'get_api_key']);
  // Keeping or removing a key cannot ask to unlock here: both reject at once, and the item stays.
  assert.deepEqual((await calls([['set_api_key', { key: 'qb_live_other' }], ['set_api_key', { key: '' }]])).answers,
    [{ rejected: LOCKED }, { rejected: LOCKED }]);
  await keyring.unlock();
  assert.deepEqual((await calls([['get_api_key', {}]])).answers, [{ resolved: key }]);
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});

test('without a Secret Service the page shows the store\'s failure and the program goes on', async () => {
  // A session bus of its own that provides no services at all.
  const bus = await privateBus(ROOT, 'bus-');
  const probe = await startWidget({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  const first = await shown(probe);
  assert.equal(first.state, 'error');
  assert.match(first.status, /^Secret Service: ./);
  assert.equal(first.apiKey, '');

  await probe.evaluate(`(await import('./widget.js')).setState('idle'); return null;`);
  await change(probe, 'apiKey', 'qb_live_nowhere_to_go');
  await waitFor('the failure to keep the key', async () => /^Secret Service: ./.test(await status(probe)));
  // The key stays in use for the run, and out of local storage.
  const record = await probe.evaluate(`return (await import('./widget.js')).settings.apiKey`);
  assert.equal(record, 'qb_live_nowhere_to_go');
  assert.ok(!(await shown(probe)).storage.includes('qb_live_nowhere_to_go'));
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});

test('the account links open in the default browser on a real click, never from a summon or finish', async () => {
  // A desktop of the program's own whose default browser writes down what it was asked to open.
  const home = mkdtempSync(path.join(ROOT, 'links-'));
  const opened = path.join(home, 'opened.txt');
  const browser = path.join(home, 'browser.sh');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  mkdirSync(path.join(home, 'data/applications'), { recursive: true });
  mkdirSync(path.join(home, 'config'), { recursive: true });
  writeFileSync(path.join(home, 'data/applications/stand-in-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Stand-in browser', `Exec=${browser} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  writeFileSync(path.join(home, 'config/mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=stand-in-browser.desktop',
    'x-scheme-handler/https=stand-in-browser.desktop', '',
  ].join('\n'));

  const probe = await startWidget({
    env: { XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') },
  });
  const { id } = await findWidget(probe.pid);
  await probe.show();
  const window = await waitFor('the widget to be mapped', async () => {
    const info = await windowInfo(id);
    return info.mapState === 'IsViewable' && info;
  });
  const clickOn = async (selector) => {
    const target = await probe.evaluate(`
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, ratio: window.devicePixelRatio };
    `);
    await click(window.x + target.x * target.ratio, window.y + target.y * target.ratio);
  };
  const openedUris = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  await clickOn('#gear');
  await waitFor('the panel', () => probe.evaluate(`return document.getElementById('settings').style.display === 'block'`));
  assert.deepEqual(await probe.evaluate(PANEL_FITS), PANEL_FITTING, 'the open panel does not fit');
  await change(probe, 'server', 'https://eu.vornell.example/');
  await clickOn('#connectLink');
  await waitFor('the connect page in the browser', () => openedUris().length === 1);
  await clickOn('#dashLink');
  await waitFor('the dashboard in the browser', () => openedUris().length === 2);
  assert.deepEqual(openedUris(), ['https://eu.vornell.example/connect', 'https://eu.vornell.example/dashboard']);
  // The page itself stays where it is.
  assert.equal(await probe.evaluate('return location.href'), 'vornell://localhost/index.html');

  // Summon and finish come from a shortcut, not from a click in the page: a handler that opens
  // a page then opens nothing.
  await probe.evaluate(`
    window.__handled = [];
    for (const name of ['quillbrae:summon', 'quillbrae:finish']) {
      window.addEventListener(name, () => {
        window.__handled.push(name);
        window.open('https://eu.vornell.example/' + name.slice('quillbrae:'.length), '_blank');
      });
    }
  `);
  await probe.hide();
  for (const expected of [['quillbrae:summon'], ['quillbrae:summon', 'quillbrae:finish']]) {
    await execFileAsync('xdotool', ['key', 'ctrl+shift+space']);
    await waitFor('the gesture in the page', async () =>
      JSON.stringify(await probe.evaluate('return window.__handled')) === JSON.stringify(expected));
  }
  // Time for a browser to be asked, as it was within this long after the clicks.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(openedUris(), ['https://eu.vornell.example/connect', 'https://eu.vornell.example/dashboard']);
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});
