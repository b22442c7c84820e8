// The page's client of the cloud service, run in a real browser against the fake service: what
// goes on the wire, and what each kind of reply turns into.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startUiServer, launchBrowser, openWidget } from './harness.js';
import { startFakeCloud } from '../fixtures/cloud/server.mjs';

const KEY = 'qb_live_wire';

let server;
let browser;
let cloud;
let widget;
before(async () => {
  [server, browser, cloud] = await Promise.all([startUiServer(), launchBrowser(),
    startFakeCloud({ keys: [KEY], codes: { 'code.one': 'qb_live_new' } })]);
  widget = await openWidget(browser, server.url);
});
after(async () => {
  await widget?.close();
  await browser?.close();
  await server?.close();
  await cloud?.close();
});
beforeEach(() => {
  cloud.set({});
  cloud.requests.length = 0;
});

// Calls one of the page's request functions; a failure comes back as its name and message.
function call(name, ...args) {
  return widget.page.evaluate(async ({ name, args }) => {
    try {
      return { value: await (await import('./widget.js'))[name](...args) };
    } catch (error) {
      return { failed: error.name, message: error.message };
    }
  }, { name, args });
}

const posts = () => cloud.requests.filter((r) => r.method === 'POST');
const preflights = () => cloud.requests.filter((r) => r.method === 'OPTIONS');

test('each request sends its headers and a compact body in member order', async () => {
  assert.deepEqual(await call('requestTranscribeSession', cloud.url, KEY, 'hi-IN'),
    { value: `ws://127.0.0.1:${cloud.port}/stream/1` });
  assert.deepEqual(await call('requestCleanup', cloud.url, KEY, 'namaste   duniya', 'chat', 'hinglish', 'developer'),
    { value: 'Namaste   duniya.' });
  assert.deepEqual(await call('requestConnectExchange', cloud.url, 'code.one'), { value: { refused: false, key: 'qb_live_new' } });

  assert.deepEqual(posts().map((r) => [r.path, r.body, r.headers.authorization, r.headers['content-type']]), [
    ['/api/v1/transcribe-session', '{"language":"hi-IN"}', `Bearer ${KEY}`, 'application/json'],
    ['/api/v1/cleanup', '{"transcript":"namaste   duniya","tone":"chat","language":"hinglish","pack":"developer"}',
      `Bearer ${KEY}`, 'application/json'],
    ['/api/connect/exchange', '{"token":"code.one"}', undefined, 'application/json'],
  ]);
  // The headers the page set itself are the ones the browser had to ask leave for.
  assert.deepEqual(preflights().map((r) => [r.path, r.headers['access-control-request-headers']]), [
    ['/api/v1/transcribe-session', 'authorization,content-type'],
    ['/api/v1/cleanup', 'authorization,content-type'],
    ['/api/connect/exchange', 'content-type'],
  ]);
});

test('text outside ASCII goes as UTF-8', async () => {
  await call('requestCleanup', cloud.url, KEY, 'नमस्ते "दुनिया"', 'notes', 'hi-IN', 'generic');
  assert.equal(posts()[0].body, '{"transcript":"नमस्ते \\"दुनिया\\"","tone":"notes","language":"hi-IN","pack":"generic"}');
});

test('a failed session or clean-up request carries the failure text', async () => {
  // [switches, how the request fails]: a text is the message of an Error; a name is the kind of
  // error the browser itself raises (its parse error, its network error).
  const cases = [
    [{ refuse: { status: 403, message: 'Quota used up', error: 'quota' } }, 'Quota used up'],
    [{ refuse: { status: 403, message: '', error: 'quota' } }, 'quota'],
    [{ refuse: { status: 400, error: 'bad_language' } }, 'bad_language'],
    [{ refuse: { status: 500 } }, 'HTTP 500'],
    [{ refuse: { status: 503, message: null, error: '' } }, 'HTTP 503'],
    [{ html: 502 }, { name: 'SyntaxError' }],
    [{ html: 200 }, { name: 'SyntaxError' }],
    [{ notJson: true }, { name: 'SyntaxError' }],
    [{ drop: true }, { name: 'TypeError' }],
  ];
  for (const [switches, failure] of cases) {
    cloud.set(switches);
    for (const [name, args] of [['requestTranscribeSession', ['auto']],
      ['requestCleanup', ['hello', 'email', 'auto', 'generic']]]) {
      const sent = posts().length;
      const result = await call(name, cloud.url, KEY, ...args);
      const label = `${name} ${JSON.stringify(switches)}`;
      assert.equal(posts().length, sent + 1, `${label}: sent more than once`);
      if (typeof failure === 'string') {
        assert.deepEqual(result, { failed: 'Error', message: failure }, label);
      } else {
        assert.equal(result.failed, failure.name, label);
        assert.ok(result.message && !result.message.startsWith('HTTP '), `${label}: ${result.message}`);
      }
    }
  }
  cloud.set({});
  assert.deepEqual(await call('requestCleanup', cloud.url, 'qb_live_wrong', 'hello', 'email', 'auto', 'generic'),
    { failed: 'Error', message: 'Invalid API key' });
});

test('a reply that is not refused but lacks its member yields nothing', async () => {
  cloud.set({ refuse: { status: 200, note: 'no members here' } });
  assert.deepEqual(await call('requestTranscribeSession', cloud.url, KEY, 'auto'), { value: undefined });
  assert.deepEqual(await call('requestCleanup', cloud.url, KEY, 'hello', 'email', 'auto', 'generic'), { value: undefined });
  assert.deepEqual(await call('requestConnectExchange', cloud.url, 'code.one'), { value: { refused: false, key: undefined } });
});

test('the exchange reports a refusal without a text of its own and fails only without JSON', async () => {
  const cases = [
    [{ refuse: { status: 400, message: 'expired', key: 'qb_live_stale' } }, { value: { refused: true, key: 'qb_live_stale' } }],
    [{ refuse: { status: 410 } }, { value: { refused: true, key: undefined } }],
    [{ html: 502 }, { failed: 'SyntaxError' }],
    [{ notJson: true }, { failed: 'SyntaxError' }],
    [{ drop: true }, { failed: 'TypeError' }],
  ];
  for (const [switches, expected] of cases) {
    cloud.set(switches);
    const result = await call('requestConnectExchange', cloud.url, 'code.one');
    if (expected.value) assert.deepEqual(result, expected, JSON.stringify(switches));
    else assert.equal(result.failed, expected.failed, JSON.stringify(switches));
  }
});
