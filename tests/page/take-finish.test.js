// The end of a take in a real browser: the single stop and its end-of-stream wait, clean-up and
// insert with their failures, the inserted flash, and a new take while the last one finishes.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  takeSuite, withWidget as withTakeWidget, summon, finish, view, waitState, waitLive, held, allReleased, hostCalls, until,
  sleep, cloudRequests, cloudAnswers, cleanText, waitRenewed, callsSinceRenewal, API_KEY,
} from './take-env.js';
import { EXCHANGE_PATH } from '../fixtures/cloud/server.mjs';
import { exceptionFrame } from '../fixtures/cloud/stream.mjs';

const WORDS = ['delta', 'echo'];
const SPOKEN = WORDS.join(' ');
const CLEANED = cleanText(SPOKEN);

const env = takeSuite(WORDS);
const withWidget = (options, fn) => withTakeWidget(env, options, fn);
const cleanups = () => cloudRequests(env, '/api/v1/cleanup').map((r) => JSON.parse(r.body).transcript);

async function recordSentence(page) {
  await page.click('#mic');
  await waitState(page, 'listening');
  await waitLive(page, SPOKEN);
  return env.stream.takes.at(-1);
}

test('a stop is single: a click, a finish and an exception during the wait add nothing', async () => {
  await withWidget({}, async (page) => {
    const take = await recordSentence(page);
    await page.click('#mic');
    assert.equal((await view(page)).status, 'Polishing…');
    await page.click('#mic');
    await finish(page);
    take.send(exceptionFrame('Late failure'));
    await waitState(page, 'inserted');
    assert.deepEqual(take.events.filter((e) => e === 'end'), ['end']);
    assert.deepEqual(cleanups(), [SPOKEN]);
    assert.deepEqual(await hostCalls(page, 'insert_text'), [['insert_text', { text: CLEANED }]]);
  });
});

test('chunks of the end-of-stream wait are sent behind its frame and counted', async () => {
  env.stream.set({ deaf: true });
  await withWidget({}, async (page) => {
    // The worklet posts nothing until the stop, then records through the wait.
    await page.evaluate(() => { window.__takeProbe.holdAudio = true; });
    await page.click('#mic');
    await waitState(page, 'listening');
    await page.evaluate(() => {
      window.dispatchEvent(new Event('quillbrae:finish'));
      return window.__takeProbe.resumeAudio();
    });
    await waitState(page, 'error');
    const [take] = env.stream.takes;
    assert.equal(take.events[0], 'end');
    assert.ok(take.events.length > 1 && take.events.slice(1).every((e) => e === 'audio'), take.events.join());
    // Audio went out, though none before the stop: the take says it heard nothing.
    assert.equal((await view(page)).status, 'Didn\'t catch that — try again.');
  });
});

test('Escape during the wait ends the take undecided, and later takes can still be stopped', async () => {
  await withWidget({}, async (page) => {
    await recordSentence(page);
    await page.click('#mic');
    await page.keyboard.press('Escape');
    await until('the release', async () => allReleased(await held(page)));
    await sleep(1000);
    assert.deepEqual(cleanups(), []);
    assert.deepEqual(await hostCalls(page, 'insert_text'), []);
    assert.equal((await hostCalls(page, 'hide_widget')).length, 1);

    await summon(page);
    await waitState(page, 'listening');
    await waitLive(page, WORDS[0]);
    await waitLive(page, SPOKEN);
    await finish(page);
    await waitState(page, 'inserted');
    assert.deepEqual(cleanups(), [SPOKEN]);
  });
});

// Every failed clean-up or insert leaves the raw words on screen for copying.
const CLEANUP_FAILURES = [
  { name: 'cleaned is blank', arrange: () => cloudAnswers.cleaned(env, ' \n '), status: 'Cleanup returned nothing.', inserts: 0 },
  { name: 'cleaned is missing', arrange: () => cloudAnswers.cleaned(env, undefined), status: 'Cleanup returned nothing.', inserts: 0 },
  { name: 'refused without a message', arrange: () => cloudAnswers.refuseCleanup(env, 503, { detail: 'busy' }), status: 'Cleanup failed: HTTP 503', inserts: 0 },
  { name: 'refused with an error', arrange: () => cloudAnswers.refuseCleanup(env, 429, { message: '', error: 'Too many requests' }), status: 'Cleanup failed: Too many requests', inserts: 0 },
  {
    name: 'insert_text rejects',
    answers: { insert_text: { reject: 'no connection could be established: (failed creating event source)' } },
    status: 'Cleanup failed: no connection could be established: (failed creating event source)',
    inserts: 1,
  },
];

for (const failure of CLEANUP_FAILURES) {
  test(`a failed clean-up keeps the raw transcript: ${failure.name}`, async () => {
    failure.arrange?.();
    await withWidget({ answers: failure.answers }, async (page) => {
      await recordSentence(page);
      await page.click('#mic');
      await waitState(page, 'error');
      assert.deepEqual(await view(page), { state: 'error', status: failure.status, live: SPOKEN });
      assert.equal((await hostCalls(page, 'insert_text')).length, failure.inserts);
      await sleep(900);
      assert.deepEqual(await hostCalls(page, 'hide_widget'), []);
      assert.equal((await view(page)).live, SPOKEN);
    });
  });
}

test('the inserted flash hides the widget and empties the words, unless a new take began', async () => {
  await withWidget({}, async (page) => {
    await recordSentence(page);
    await page.click('#mic');
    await waitState(page, 'inserted');
    assert.deepEqual(await view(page), { state: 'inserted', status: 'Inserted ✓', live: CLEANED });
    await waitState(page, 'idle');
    assert.equal((await hostCalls(page, 'hide_widget')).length, 1);
    assert.equal((await view(page)).live, '');

    // A new take within the flash: the flash leaves widget and words alone.
    await recordSentence(page);
    await page.click('#mic');
    await waitState(page, 'inserted');
    await page.click('#mic');
    await waitState(page, 'listening');
    assert.equal((await view(page)).live, CLEANED, 'the earlier words stay until the new take hears some');
    await sleep(900);
    assert.equal((await hostCalls(page, 'hide_widget')).length, 1);
    assert.equal((await view(page)).state, 'listening');
    await waitLive(page, SPOKEN);
  });
});

test('a new take records while the last one is still being cleaned up and pasted', async () => {
  await withWidget({}, async (page) => {
    await page.evaluate(() => { window.__takeProbe.cleanupDelayMs = 1500; });
    await recordSentence(page);
    await page.click('#mic');
    await until('the clean-up request', () => cleanups().length === 1);
    await page.click('#mic');
    await waitState(page, 'listening');
    assert.equal(env.stream.takes.length, 2);
    // The first take's text is still pasted, and its flash leaves the recording take alone.
    await until('the first paste', async () => (await hostCalls(page, 'insert_text')).length === 1);
    assert.deepEqual(await hostCalls(page, 'insert_text'), [['insert_text', { text: CLEANED }]]);
    await sleep(900);
    assert.deepEqual(await hostCalls(page, 'hide_widget'), []);
    const h = await held(page);
    assert.equal(h.liveTracks, 1);
    assert.ok(!env.stream.takes[1].closed);
    await page.click('#mic');
    await waitState(page, 'inserted', { timeout: 5000 });
    assert.equal((await hostCalls(page, 'insert_text')).length, 2);
  });
});

// The widget goes out of sight as the host or the window manager sees fit; the page learns it
// from its visibility.
const goHidden = (page) => page.evaluate(() => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  document.dispatchEvent(new Event('visibilitychange'));
});

// Read across a renewal, which replaces the page's document in the meantime.
async function across(read) {
  for (let tries = 0; ; tries += 1) {
    try {
      return await read();
    } catch (error) {
      if (tries === 40) throw error;
      await sleep(50);
    }
  }
}
const renewals = (page) => across(async () => (await hostCalls(page, 'renew_page')).length);

async function takes(page, count) {
  for (let i = 0; i < count; i += 1) {
    await recordSentence(page);
    await page.click('#mic');
    await waitState(page, 'idle', { timeout: 15000 });
  }
}

// Takes stopped as soon as they listen: each fed an audio context, and none heard a word.
async function shortTakes(page, count) {
  for (let i = 0; i < count; i += 1) {
    await page.click('#mic');
    await waitState(page, 'listening');
    await page.click('#mic');
    await waitState(page, 'error');
  }
}

const FIELDS = ['language', 'pack', 'tone', 'server', 'apiKey'];
// What the page shows beyond its state, status and live text: the panel and each field.
const panel = (page) => page.evaluate((ids) => ({
  panel: document.getElementById('settings').style.display,
  fields: Object.fromEntries(ids.map((id) => [id, document.getElementById(id).value])),
  focused: ['server', 'apiKey'].includes(document.activeElement?.id) ? document.activeElement.id : null,
}), FIELDS);
// What the page holds: the settings record, the key in use included.
const holds = (page) => page.evaluate(() => import('./widget.js').then((m) => ({ ...m.settings })));
const storeCalls = async (page) => (await callsSinceRenewal(page))
  .filter(([name]) => name === 'get_api_key' || name === 'set_api_key');

async function commitField(page, id, value) {
  await page.fill(`#${id}`, value);
  await page.dispatchEvent(`#${id}`, 'change');
}
const escape = (page) => page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));

const IDLE = { state: 'idle', status: 'Ctrl+Shift+Space anywhere', live: '' };
const TYPED_SERVER = ' http://typed.example:8080/ ';

// The host renews the page when asked (the fake does as the real one does); each row says when
// it was asked (300 ms after the hide, and 2.8 s after it) and, where it was, what the renewed
// page shows and holds: the same as its predecessor, without asking the credential store again.
const RENEWALS = [
  { name: 'no take yet', arrange: () => {}, asked: [0, 0] },
  { name: 'one take: after the pause', arrange: (page) => takes(page, 1), asked: [0, 1], shows: IDLE },
  { name: 'five takes: at once', arrange: (page) => takes(page, 5), asked: [1, 1], shows: IDLE },
  {
    name: 'the settings open',
    arrange: async (page) => {
      await takes(page, 1);
      await page.click('#gear');
    },
    asked: [0, 1],
    shows: IDLE,
    panel: (env) => ({ panel: 'block', fields: { language: 'auto', pack: 'generic', tone: 'email', server: env.cloud.url, apiKey: API_KEY }, focused: null }),
  },
  {
    name: 'first run: the panel that the page opened, the key typed, then hidden',
    options: { apiKey: '' },
    arrange: async (page) => {
      await summon(page);
      await waitState(page, 'error');
      await commitField(page, 'apiKey', API_KEY);
      await escape(page);
      await takes(page, 1);
    },
    asked: [0, 1],
    shows: IDLE,
    panel: (env) => ({ panel: 'block', fields: { language: 'auto', pack: 'generic', tone: 'email', server: env.cloud.url, apiKey: API_KEY }, focused: null }),
    holds: () => ({ apiKey: API_KEY }),
  },
  {
    name: 'a field typed into and not committed',
    arrange: async (page) => {
      await takes(page, 1);
      await page.click('#gear');
      await page.fill('#server', TYPED_SERVER);
    },
    asked: [0, 1],
    shows: IDLE,
    panel: () => ({ panel: 'block', fields: { language: 'auto', pack: 'generic', tone: 'email', server: TYPED_SERVER, apiKey: API_KEY }, focused: 'server' }),
    holds: (env) => ({ server: env.cloud.url }),
    // Committed as it would have been: when the field loses the focus.
    then: async (page) => {
      await page.click('.title');
      assert.equal((await holds(page)).server, 'http://typed.example:8080');
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('quillbrae'))).server, 'http://typed.example:8080');
    },
  },
  {
    name: 'error with the raw words: a failed clean-up, then ×',
    arrange: async (page) => {
      cloudAnswers.refuseCleanup(env, 503, {});
      await recordSentence(page);
      await page.click('#mic');
      await waitState(page, 'error');
      await page.click('#close');
    },
    asked: [0, 1],
    shows: { state: 'error', status: 'Cleanup failed: HTTP 503', live: SPOKEN },
  },
  {
    name: 'error with the raw words: a failed insert, which leaves the widget hidden',
    options: { answers: { insert_text: { reject: 'no connection could be established' } } },
    arrange: async (page) => {
      await recordSentence(page);
      await page.click('#mic');
      await waitState(page, 'error');
    },
    asked: [0, 1],
    shows: { state: 'error', status: 'Cleanup failed: no connection could be established', live: SPOKEN },
  },
  {
    name: 'a key that the store refused stays in use',
    options: { answers: { set_api_key: { reject: 'The keyring refused the item' } } },
    arrange: async (page) => {
      await takes(page, 1);
      await page.click('#gear');
      await commitField(page, 'apiKey', 'qb_live_second');
      await waitState(page, 'error');
      await escape(page);
    },
    asked: [0, 1],
    shows: { state: 'error', status: 'The keyring refused the item', live: '' },
    holds: () => ({ apiKey: 'qb_live_second' }),
  },
  {
    name: 'a store locked since the page read the key',
    arrange: async (page) => {
      await takes(page, 1);
      await page.evaluate(() => { window.__fakeHost.answers.get_api_key = { reject: 'The keyring is locked' }; });
    },
    asked: [0, 1],
    shows: IDLE,
    holds: () => ({ apiKey: API_KEY }),
  },
  {
    name: 'hidden in the inserted flash: renewed once the flash has emptied the page',
    arrange: async (page) => {
      await shortTakes(page, 4);
      await recordSentence(page);
      await page.click('#mic');
      await waitState(page, 'inserted');
    },
    asked: [0, 1],
    shows: IDLE,
  },
  {
    name: 'a connect code being exchanged',
    arrange: async (page) => {
      await takes(page, 1);
      env.cloud.set({ hang: true, only: EXCHANGE_PATH });
      await page.click('#gear');
      await commitField(page, 'apiKey', 'ab.cd');
    },
    asked: [0, 0],
  },
  {
    name: 'a take under way',
    arrange: async (page) => {
      await takes(page, 1);
      await page.click('#mic');
      await waitState(page, 'listening');
    },
    asked: [0, 0],
  },
];

for (const row of RENEWALS) {
  test(`a hidden page is renewed, invisibly, after a pause or five takes, never while needed: ${row.name}`, async () => {
    const options = row.options ?? {};
    await withWidget({ ...options, answers: { renew_page: { renew: true }, ...options.answers } }, async (page) => {
      await row.arrange(page);
      await goHidden(page);
      await sleep(300);
      const soon = await renewals(page);
      await sleep(2500);
      assert.deepEqual([soon, await renewals(page)], row.asked, row.name);
      if (!row.shows) {
        assert.equal(await page.evaluate(() => window.__fakeHost.renewed), false, row.name);
        await escape(page);
        return;
      }
      await waitRenewed(page);
      assert.deepEqual(await view(page), row.shows, row.name);
      if (row.panel) assert.deepEqual(await panel(page), row.panel(env), row.name);
      if (row.holds) {
        const expected = row.holds(env);
        const held = await holds(page);
        assert.deepEqual(Object.fromEntries(Object.keys(expected).map((key) => [key, held[key]])), expected, row.name);
      }
      assert.deepEqual(await storeCalls(page), [], `${row.name}: the renewed page asks the store nothing`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('vornell:renewal')), null, `${row.name}: the carrier is consumed`);
      await row.then?.(page);
    });
  });
}
