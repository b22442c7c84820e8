// The end of a take in a real browser: the single stop and its end-of-stream wait, clean-up and
// insert with their failures, the inserted flash, and a new take while the last one finishes.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  takeSuite, withWidget as withTakeWidget, summon, finish, view, waitState, waitLive, held, allReleased, hostCalls, until,
  sleep, cloudRequests, cloudAnswers, cleanText,
} from './take-env.js';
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
const renewals = async (page) => (await hostCalls(page, 'renew_page')).length;

async function takes(page, count) {
  for (let i = 0; i < count; i += 1) {
    await recordSentence(page);
    await page.click('#mic');
    await waitState(page, 'idle', { timeout: 15000 });
  }
}

test('a hidden page asks to be renewed after its takes: after a pause, at once after five, never while needed', async () => {
  const rows = [
    { name: 'no take yet', takes: 0, asked: [0, 0] },
    { name: 'one take: after the pause', takes: 1, asked: [0, 1] },
    { name: 'five takes: at once', takes: 5, asked: [1, 1] },
    { name: 'the settings open', takes: 1, arrange: (page) => page.click('#gear'), asked: [0, 0] },
    { name: 'a take under way', takes: 1, arrange: async (page) => { await page.click('#mic'); await waitState(page, 'listening'); }, asked: [0, 0] },
  ];
  for (const row of rows) {
    await withWidget({}, async (page) => {
      await takes(page, row.takes);
      await row.arrange?.(page);
      await goHidden(page);
      await sleep(300);
      const soon = await renewals(page);
      await sleep(2500);
      assert.deepEqual([soon, await renewals(page)], row.asked, row.name);
      await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    });
  }
});
