// The settings panel in a real browser: the record built at load from local storage and the
// credential store, what every change writes back, the API-key field with its connect-code
// exchange against the fake cloud service, the gear and the two account links.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUiServer, launchBrowser, openWidget } from './harness.js';
import { startFakeCloud } from '../fixtures/cloud/server.mjs';
import { PANEL_FITS, PANEL_FITTING } from './panel.js';

const CLOUD = 'https://vornell.app';
const DEFAULT_RECORD = { server: CLOUD, apiKey: '', language: 'auto', tone: 'email', pack: 'generic' };
const CONNECTED = 'Connected ✓';
const NETWORK_FAILED = 'Couldn\'t connect — check your network.';
const CODE_REFUSED = 'That code is invalid or expired — get a fresh one.';

let server;
let browser;
let cloud;
before(async () => {
  [server, browser, cloud] = await Promise.all([startUiServer(), launchBrowser(),
    startFakeCloud({ keys: ['qb_live_old'], codes: { 'code.one': 'qb_live_new', 'code.blank': '' } })]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  await cloud?.close();
});

async function withWidget(options, fn) {
  const w = await openWidget(browser, server.url, options);
  try {
    await fn(w.page);
    assert.deepEqual(w.errors, [], 'the page threw');
    assert.deepEqual(await w.page.evaluate(() => window.__fakeHost.unhandled), [], 'unhandled rejections');
  } finally {
    await w.close();
  }
}

const stored = (item) => (item === undefined ? {} : { storage: { quillbrae: item } });

// The record as the page holds it, what the panel shows, and the stored item.
function snapshot(page) {
  return page.evaluate(async () => {
    const { settings } = await import('./widget.js');
    const list = (id) => {
      const el = document.getElementById(id);
      return el.selectedIndex < 0 ? null : el.options[el.selectedIndex].text;
    };
    return {
      record: JSON.stringify(settings),
      keys: Object.keys(settings),
      shown: {
        language: list('language'), pack: list('pack'), tone: list('tone'),
        server: document.getElementById('server').value,
        apiKey: document.getElementById('apiKey').value,
      },
      item: localStorage.getItem('quillbrae'),
      status: [document.body.dataset.state, document.getElementById('status').textContent],
    };
  }).then((s) => ({ ...s, record: JSON.parse(s.record) }));
}

const hostCalls = (page) => page.evaluate(() => window.__fakeHost.calls);

// Types into a field of the panel as a user does: the change lands when the field loses focus.
async function typeInto(page, id, text) {
  const shown = await page.evaluate(() => document.getElementById('settings').style.display === 'block');
  if (!shown) await page.click('#gear');
  await page.fill(`#${id}`, text);
  await page.press(`#${id}`, 'Tab');
}

test('no stored item and an empty store: the defaults, shown in the panel', async () => {
  await withWidget({ answers: { get_api_key: { resolve: '' } } }, async (page) => {
    assert.deepEqual(await snapshot(page), {
      record: DEFAULT_RECORD,
      keys: Object.keys(DEFAULT_RECORD),
      shown: { language: 'Auto-detect language', pack: 'General', tone: 'Email', server: CLOUD, apiKey: '' },
      item: null,
      status: ['idle', 'Ctrl+Shift+Space anywhere'],
    });
    assert.deepEqual(await hostCalls(page), [['get_api_key']]);
  });
});

test('a stored item is merged over the defaults; the dev server heals, nothing else does', async () => {
  // [stored item text, record fields that differ from the defaults (the key comes from the store)]
  const cases = [
    ['{"tone":"chat"}', { tone: 'chat' }],
    ['{"server":"http://localhost:3000","pack":"developer"}', { pack: 'developer' }],
    ['{"server":"https://localhost"}', {}],
    ['{"server":"http://localhost"}', {}],
    ['{"server":"http://localhost:3000/"}', { server: 'http://localhost:3000/' }],
    ['{"server":"http://localhost:3000/api"}', { server: 'http://localhost:3000/api' }],
    ['{"server":"http://LOCALHOST:3000"}', { server: 'http://LOCALHOST:3000' }],
    ['{"server":"http://127.0.0.1:3000"}', { server: 'http://127.0.0.1:3000' }],
    ['{"server":"http://localhost:"}', { server: 'http://localhost:' }],
    ['{"server":"ws://localhost:3000"}', { server: 'ws://localhost:3000' }],
    ['{"server":" http://localhost:3000"}', { server: ' http://localhost:3000' }],
    ['{"language":"fr-FR"}', { language: 'fr-FR' }],
    ['{"apiKey":"","tone":"notes"}', { tone: 'notes' }],
    // Unreadable items count as none.
    ['{"tone":"chat"', {}],
    ['', {}],
    ['[1,2]', {}],
    ['null', {}],
    ['"chat"', {}],
  ];
  for (const [item, differs] of cases) {
    await withWidget({ ...stored(item), answers: { get_api_key: { resolve: 'qb_live_kept' } } }, async (page) => {
      const s = await snapshot(page);
      const record = { ...DEFAULT_RECORD, apiKey: 'qb_live_kept', ...differs };
      assert.deepEqual(s.record, record, item);
      assert.equal(s.shown.server, record.server, item);
      assert.equal(s.shown.apiKey, 'qb_live_kept', item);
      assert.equal(s.item, item, `${item}: the item was rewritten at load`);
      assert.deepEqual(await hostCalls(page), [['get_api_key']], item);
    });
  }
});

test('a stored list value that is no option shows no selection and stays in the record', async () => {
  await withWidget(stored('{"language":"fr-FR","tone":"chat"}'), async (page) => {
    const s = await snapshot(page);
    assert.deepEqual([s.shown.language, s.shown.tone, s.record.language], [null, 'Chat', 'fr-FR']);
    await page.click('#gear');
    await page.selectOption('#pack', 'accounting');
    assert.equal(JSON.parse((await snapshot(page)).item).language, 'fr-FR');
  });
});

test('every change saves the fields in order, without the key, keeping foreign keys', async () => {
  const item = '{"theme":"dark","apiKey":"","server":"http://localhost:8080","__proto__":{"x":1},"tone":"chat"}';
  await withWidget({ ...stored(item), answers: { get_api_key: { resolve: 'qb_live_kept' } } }, async (page) => {
    const s = await snapshot(page);
    assert.deepEqual(s.keys, ['server', 'apiKey', 'language', 'tone', 'pack', 'theme', '__proto__']);
    await page.click('#gear');
    await page.selectOption('#tone', 'formal');
    const tail = '"theme":"dark","__proto__":{"x":1}}';
    assert.equal((await snapshot(page)).item,
      `{"server":"${CLOUD}","language":"auto","tone":"formal","pack":"generic",${tail}`);
    await page.selectOption('#language', 'hi-IN');
    await page.selectOption('#pack', 'developer');
    await typeInto(page, 'apiKey', 'qb_live_other');
    await typeInto(page, 'server', 'https://eu.vornell.app');
    const after = await snapshot(page);
    assert.equal(after.item,
      `{"server":"https://eu.vornell.app","language":"hi-IN","tone":"formal","pack":"developer",${tail}`);
    assert.deepEqual(after.record, {
      server: 'https://eu.vornell.app', apiKey: 'qb_live_other', language: 'hi-IN', tone: 'formal', pack: 'developer',
      theme: 'dark', ['__proto__']: { x: 1 },
    });
  });
});

test('the Server field: trimmed, one trailing slash off, blank means the cloud', async () => {
  // [typed text, server in the record]; the field keeps the typed text in every case.
  const cases = [
    ['  https://eu.vornell.app/ \t', 'https://eu.vornell.app'],
    ['http://10.0.0.5:3000//', 'http://10.0.0.5:3000/'],
    ['\u00a0http://example.test\u2003', 'http://example.test'],
    ['', CLOUD],
    ['  ', CLOUD],
    ['/', CLOUD],
    ['http://localhost:3000', 'http://localhost:3000'],
  ];
  await withWidget({}, async (page) => {
    for (const [typed, server] of cases) {
      await typeInto(page, 'server', typed);
      const s = await snapshot(page);
      assert.equal(s.record.server, server, JSON.stringify(typed));
      assert.equal(s.shown.server, typed, JSON.stringify(typed));
      assert.equal(JSON.parse(s.item).server, server, JSON.stringify(typed));
    }
    // The loopback address was in use for this run; the next load heals it.
    await page.reload();
    await page.evaluate(() => import('./widget.js'));
    const s = await snapshot(page);
    assert.deepEqual([s.record.server, s.shown.server], [CLOUD, CLOUD]);
  });
});

test('a blank Server field shows its placeholder and puts the cloud in effect, shown at the next load', async () => {
  await withWidget(stored('{"server":"https://eu.vornell.app"}'), async (page) => {
    await typeInto(page, 'server', '');
    const placeholderShown = await page.evaluate(() => document.querySelector('#server:placeholder-shown') !== null);
    assert.equal(placeholderShown, true);
    await page.reload();
    await page.evaluate(() => import('./widget.js'));
    assert.equal((await snapshot(page)).shown.server, CLOUD);
  });
});

test('the API-key field: keys are kept trimmed, connect codes are exchanged', async () => {
  // [typed text, what happens]: key = kept as that key; otherwise the exchange's outcome.
  const cases = [
    ['qb_live_abc', { key: 'qb_live_abc' }],
    ['  qb_live_spaced \t', { key: 'qb_live_spaced' }],
    ['qb_live_has.a.dot', { key: 'qb_live_has.a.dot' }],
    ['nodotatall', { key: 'nodotatall' }],
    ['', { key: '' }],
    ['   ', { key: '' }],
    [' code.one ', { exchanged: 'code.one', connected: 'qb_live_new' }],
    ['code.unknown', { exchanged: 'code.unknown', error: CODE_REFUSED }],
    ['code.blank', { exchanged: 'code.blank', error: CODE_REFUSED }],
    ['code.ok200', { exchanged: 'code.ok200', error: CODE_REFUSED, switches: { refuse: { status: 200 } } }],
    ['code.html', { exchanged: 'code.html', error: NETWORK_FAILED, switches: { html: 502 } }],
    ['code.text', { exchanged: 'code.text', error: NETWORK_FAILED, switches: { notJson: true } }],
    ['code.dropped', { exchanged: 'code.dropped', error: NETWORK_FAILED, switches: { drop: true } }],
  ];
  await withWidget({ answers: { get_api_key: { resolve: 'qb_live_old' } } }, async (page) => {
    await typeInto(page, 'server', cloud.url);
    for (const [typed, outcome] of cases) {
      const name = JSON.stringify(typed);
      cloud.set(outcome.switches);
      const seen = cloud.requests.length;
      await page.evaluate(async () => (await import('./widget.js')).setState('idle'));
      const before = await snapshot(page);
      await page.evaluate(() => { window.__fakeHost.calls.length = 0; });
      await typeInto(page, 'apiKey', typed);
      if (outcome.key !== undefined) {
        await page.waitForFunction(() => window.__fakeHost.calls.length > 0);
        const s = await snapshot(page);
        assert.deepEqual(await hostCalls(page), [['set_api_key', { key: outcome.key }]], name);
        assert.deepEqual([s.record.apiKey, s.shown.apiKey, s.status], [outcome.key, typed, before.status], name);
        assert.equal(cloud.requests.length, seen, `${name} went to the service`);
      } else {
        const message = outcome.connected ? CONNECTED : outcome.error;
        await page.waitForFunction((m) => document.getElementById('status').textContent === m, message);
        const s = await snapshot(page);
        const posts = cloud.requests.slice(seen).filter((r) => r.method === 'POST');
        assert.deepEqual(posts.map((r) => [r.path, r.body, r.headers.authorization]),
          [['/api/connect/exchange', JSON.stringify({ token: outcome.exchanged }), undefined]], name);
        if (outcome.connected) {
          assert.deepEqual(await hostCalls(page), [['set_api_key', { key: outcome.connected }]], name);
          assert.deepEqual([s.record.apiKey, s.shown.apiKey, s.status],
            [outcome.connected, outcome.connected, ['idle', CONNECTED]], name);
          assert.ok(!s.item.includes(outcome.connected), `${name}: the key is in local storage`);
        } else {
          assert.deepEqual(await hostCalls(page), [], name);
          assert.deepEqual([s.record.apiKey, s.shown.apiKey, s.status],
            [before.record.apiKey, typed, ['error', outcome.error]], name);
        }
      }
    }
    cloud.set({});
  });
});

test('a legacy key moves into the store and out of the stored item', async () => {
  const item = '{"server":"https://eu.vornell.app","apiKey":"qb_live_legacy","tone":"chat"}';
  await withWidget({ ...stored(item), answers: { get_api_key: { resolve: 'qb_live_legacy' } } }, async (page) => {
    const s = await snapshot(page);
    assert.deepEqual(await hostCalls(page), [['set_api_key', { key: 'qb_live_legacy' }]]);
    assert.equal(s.record.apiKey, 'qb_live_legacy');
    assert.equal(s.shown.apiKey, 'qb_live_legacy');
    assert.equal(s.item, '{"server":"https://eu.vornell.app","language":"auto","tone":"chat","pack":"generic"}');
    // From the next load on the key comes from the store.
    await page.reload();
    await page.evaluate(() => import('./widget.js'));
    assert.deepEqual(await hostCalls(page), [['get_api_key']]);
    assert.equal((await snapshot(page)).record.apiKey, 'qb_live_legacy');
  });
});

test('a store that fails is reported; a legacy key stays stored until the store takes a key', async () => {
  const item = '{"apiKey":"qb_live_legacy","tone":"chat"}';
  const answers = { set_api_key: { reject: 'The keyring is locked' } };
  await withWidget({ ...stored(item), answers }, async (page) => {
    let s = await snapshot(page);
    assert.deepEqual([s.record.apiKey, s.status, s.item], ['qb_live_legacy', ['error', 'The keyring is locked'], item]);
    // A save meanwhile keeps the key in the item; a key that the store takes drops it.
    await page.click('#gear');
    await page.selectOption('#tone', 'notes');
    assert.equal(JSON.parse((await snapshot(page)).item).apiKey, 'qb_live_legacy');
    await typeInto(page, 'apiKey', 'qb_live_typed');
    s = await snapshot(page);
    assert.deepEqual([s.record.apiKey, JSON.parse(s.item).apiKey], ['qb_live_typed', 'qb_live_legacy']);
    await page.evaluate(() => { window.__fakeHost.answers = {}; });
    await typeInto(page, 'apiKey', 'qb_live_taken');
    await page.waitForFunction(() => !localStorage.getItem('quillbrae').includes('apiKey'));
    s = await snapshot(page);
    assert.equal(s.item, `{"server":"${CLOUD}","language":"auto","tone":"notes","pack":"generic"}`);
  });
  await withWidget({ answers: { get_api_key: { reject: 'No Secret Service is running' } } }, async (page) => {
    const s = await snapshot(page);
    assert.deepEqual([s.record.apiKey, s.shown.apiKey, s.status], ['', '', ['error', 'No Secret Service is running']]);
  });
});

// The credential store may take long to answer (it may be waiting for the user to unlock it):
// meanwhile the page's own controls work, and a legacy key is in use without waiting for it.
test('while the store has not answered, the close button, Escape and the gear work', async () => {
  const legacy = '{"apiKey":"qb_live_legacy","tone":"chat"}';
  const cases = [
    { name: 'the kept key', answers: { get_api_key: { held: true, resolve: 'qb_live_kept' } },
      call: ['get_api_key'], keyBefore: null, key: 'qb_live_kept', itemAfter: null },
    { name: 'a legacy key', storage: legacy, answers: { set_api_key: { held: true } },
      call: ['set_api_key', { key: 'qb_live_legacy' }], keyBefore: 'qb_live_legacy', key: 'qb_live_legacy',
      itemAfter: `{"server":"${CLOUD}","language":"auto","tone":"chat","pack":"generic"}` },
  ];
  for (const c of cases) {
    await withWidget({ ...stored(c.storage), answers: c.answers, started: false }, async (page) => {
      await page.click('#gear');
      assert.equal(await page.evaluate(() => document.getElementById('settings').style.display), 'block', c.name);
      await page.click('#close');
      await page.keyboard.press('Escape');
      assert.deepEqual(await hostCalls(page), [c.call, ['hide_widget'], ['hide_widget']], c.name);
      // The start-up waits for a kept key, not for the store to take a legacy one.
      if (c.keyBefore === null) {
        assert.equal(await page.evaluate(() => document.getElementById('server').value), '', c.name);
      } else {
        const startedUp = await page.evaluate(() => Promise.race([import('./widget.js').then(() => true),
          new Promise((resolve) => { setTimeout(resolve, 5000, false); })]));
        assert.equal(startedUp, true, `${c.name}: the start-up waits for the store`);
        const s = await snapshot(page);
        assert.deepEqual([s.record.apiKey, s.shown.apiKey, s.item], [c.keyBefore, c.keyBefore, c.storage], c.name);
      }
      await page.evaluate((name) => window.__fakeHost.release(name), c.call[0]);
      await page.waitForFunction((key) => document.getElementById('apiKey').value === key, c.key);
      const s = await snapshot(page);
      assert.deepEqual([s.record.apiKey, s.item], [c.key, c.itemAfter], c.name);
    });
  }
});

test('the gear shows and hides the panel', async () => {
  await withWidget({}, async (page) => {
    const shown = () => page.evaluate(() => getComputedStyle(document.getElementById('settings')).display);
    const clicks = [];
    for (let i = 0; i < 3; i += 1) {
      await page.click('#gear');
      clicks.push(await shown());
    }
    assert.deepEqual(clicks, ['block', 'none', 'block']);
    await page.click('#gear');
    // Opened by a take that has no key: one click closes it.
    await page.evaluate(() => { document.getElementById('settings').style.display = 'block'; });
    await page.click('#gear');
    assert.equal(await shown(), 'none');
  });
});

test('the links open the account pages of the server in effect at the click', async () => {
  await withWidget({}, async (page) => {
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => { window.__opened.push(args); return null; };
    });
    const start = page.url();
    await page.click('#gear');
    await page.click('#connectLink');
    await typeInto(page, 'server', 'https://eu.vornell.app/');
    await page.click('#dashLink');
    await typeInto(page, 'server', '');
    await page.click('#dashLink');
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      [`${CLOUD}/connect`, '_blank'],
      ['https://eu.vornell.app/dashboard', '_blank'],
      [`${CLOUD}/dashboard`, '_blank'],
    ]);
    assert.equal(page.url(), start, 'the link navigated the page');
  });
});

test('a connect code goes to the server in effect when the field changes', async () => {
  const other = await startFakeCloud({ codes: { 'code.two': 'qb_live_two' } });
  try {
    await withWidget({}, async (page) => {
      await typeInto(page, 'server', `${cloud.url}/`);
      await typeInto(page, 'apiKey', 'code.one');
      await page.waitForFunction((m) => document.getElementById('status').textContent === m, CONNECTED);
      await typeInto(page, 'server', other.url);
      await typeInto(page, 'apiKey', 'code.two');
      await page.waitForFunction(() => document.getElementById('apiKey').value === 'qb_live_two');
      assert.deepEqual(other.requests.filter((r) => r.method === 'POST').map((r) => r.body), ['{"token":"code.two"}']);
    });
  } finally {
    await other.close();
  }
});

test('the open panel fits the window, with live text waiting below until it closes', async () => {
  await withWidget({}, async (page) => {
    await page.evaluate(() => { document.getElementById('live').textContent = 'words of the take '.repeat(20); });
    await page.click('#gear');
    assert.deepEqual(await page.evaluate(`(() => {${PANEL_FITS}})()`), PANEL_FITTING);
    await page.click('#gear');
    const live = await page.evaluate(() => document.getElementById('live').getBoundingClientRect().height);
    assert.ok(live > 100, `the live text area is ${live} px tall`);
  });
});
