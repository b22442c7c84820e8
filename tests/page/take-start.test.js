// Starting a take in a real browser: the first-run message, the failures of the start with
// everything it acquired released, audio recorded while the socket opens, and a start that the
// user gives up.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  takeSuite, withWidget as withTakeWidget, summon, finish, view, waitState, waitLive, held, allReleased, hostCalls, until,
  sleep, cloudRequests, cloudAnswers, cleanText, startSteps, unreachableServer, LEAD_MS, API_KEY,
} from './take-env.js';
import { toneRuns } from '../fixtures/cloud/stream.mjs';
import { SESSION_PATH } from '../fixtures/cloud/server.mjs';

const WORDS = ['alpha', 'bravo', 'charlie'];
const FIRST_RUN = 'First time? Tap “Get your key” to set up.';

const env = takeSuite(WORDS);
const withWidget = (options, fn) => withTakeWidget(env, options, fn);

test('without an API key a take does not start: the panel opens with the first-run message', async () => {
  await withWidget({ apiKey: '' }, async (page) => {
    for (const gesture of [() => page.click('#mic'), () => summon(page)]) {
      await page.evaluate(() => { document.getElementById('settings').style.display = ''; });
      await gesture();
      assert.deepEqual(await view(page), { state: 'error', status: FIRST_RUN, live: '' });
      assert.equal(await page.evaluate(() => document.getElementById('settings').style.display), 'block');
    }
    await sleep(200);
    assert.equal((await held(page)).getUserMedia, 0, 'the microphone was opened');
    assert.deepEqual(env.cloud.requests, []);
  });
});

// Each failure of the start ends in its text with the microphone, the audio graph and the
// socket released. A start whose session fails never opens the microphone at all.
const FAILURES = [
  {
    name: 'the session is refused',
    arrange: () => cloudAnswers.refuseSession(env, 401, { message: 'Invalid API key', error: 'unauthorized' }),
    status: 'Invalid API key',
    microphone: false,
    socket: false,
  },
  {
    name: 'the server cannot be reached',
    server: unreachableServer,
    status: (text) => text.length > 0 && text !== 'Connecting…',
    microphone: false,
    socket: false,
  },
  {
    name: 'the socket reports an error before it opens',
    arrange: () => env.stream.set({ refuseOpen: true }),
    status: 'Transcribe connection failed',
    microphone: true,
    socket: true,
  },
  {
    name: 'the reply\'s url is no socket address',
    arrange: () => env.stream.set({ url: 'ftp://127.0.0.1/stream' }),
    status: (text) => text.length > 0 && text !== 'Connecting…',
    microphone: true,
    socket: false,
  },
  {
    name: 'the socket does not open in time',
    arrange: () => env.stream.set({ openDelayMs: 9500 }),
    status: 'Connection timeout',
    microphone: true,
    socket: true,
    timeout: 12000,
  },
];

for (const failure of FAILURES) {
  test(`a failed start releases everything: ${failure.name}`, async () => {
    failure.arrange?.();
    const server = await failure.server?.();
    await withWidget({ server }, async (page) => {
      await page.evaluate((ms) => { window.__takeProbe.micDelayMs = ms; }, failure.micDelayMs ?? 0);
      await page.click('#mic');
      await waitState(page, 'error', { timeout: failure.timeout ?? 10000 });
      const { state, status } = await view(page);
      assert.equal(state, 'error');
      if (typeof failure.status === 'function') assert.ok(failure.status(status), status);
      else assert.equal(status, failure.status);
      // Nothing records afterwards, and a microphone that answers late is released too.
      if (failure.microphone) await until('the microphone', async () => (await held(page)).streams === 1);
      await sleep(300);
      const h = await held(page);
      assert.ok(allReleased(h), JSON.stringify(h));
      assert.equal(h.getUserMedia, failure.microphone ? 1 : 0, 'microphone requests');
      assert.ok(h.fedContexts.length <= (failure.microphone ? 1 : 0));
      assert.equal(h.sockets.length, failure.socket ? 1 : 0);
      assert.equal((await view(page)).state, 'error');
    });
  });
}

// The session comes first: only a granted session opens the microphone, and the microphone
// joins the audio graph before the socket to the recognition stream is made.
test('a start asks for the session, then opens the microphone, then the socket', async () => {
  await withWidget({}, async (page) => {
    await page.click('#mic');
    await waitState(page, 'listening');
    assert.deepEqual(await startSteps(page),
      ['session sent', 'session settled', 'microphone', 'microphone source', 'socket']);
    await page.keyboard.press('Escape');
  });
});

test('audio recorded while the socket opens is sent after the open, whole and in order', async () => {
  env.stream.set({ openDelayMs: 1500 });
  await withWidget({}, async (page) => {
    await page.click('#mic');
    await waitState(page, 'listening');
    await waitLive(page, WORDS.join(' '));
    await page.click('#mic');
    await waitState(page, 'inserted');
    const [take] = env.stream.takes;
    // A loaded machine's audio may drop out for a moment; the words must still be whole.
    const runs = toneRuns(take.pcm(), { bridge: 2560 });
    assert.deepEqual(runs.map((r) => r.word), WORDS, JSON.stringify(runs));
    // The sentence begins after its lead silence: nothing before the open was lost. The graph
    // starts within a chunk of the microphone's opening, earlier or later.
    const lead = (LEAD_MS * 16000) / 1000;
    assert.ok(Math.abs(runs[0].start - lead) <= 1600, `the first word starts at sample ${runs[0].start}`);
    assert.deepEqual(await hostCalls(page, 'insert_text'), [['insert_text', { text: cleanText(WORDS.join(' ')) }]]);
  });

  // The frames that waited for the open count as sent: a take whose socket closes after the
  // first of them, and that hears nothing, did send audio.
  env.stream.reset();
  env.stream.set({ openDelayMs: 800, closeAfterFrames: 1, deaf: true });
  await withWidget({}, async (page) => {
    await page.click('#mic');
    await waitState(page, 'listening');
    await until('the socket to close', () => env.stream.takes[0]?.closed);
    await page.click('#mic');
    await waitState(page, 'error');
    assert.equal((await view(page)).status, 'Didn\'t catch that — try again.');
    assert.ok(!env.stream.takes[0].events.includes('end'), 'an end-of-stream frame on a closed socket');
  });
});

test('Escape gives up a start: what it acquired is released, also what arrives later', async () => {
  for (const moment of ['waiting for the session', 'waiting for the microphone', 'waiting for the open']) {
    env.stream.reset();
    env.stream.set({ openDelayMs: 2500 });
    const session = moment === 'waiting for the session';
    env.cloud.set(session ? { hang: true, only: SESSION_PATH } : {});
    await withWidget({}, async (page) => {
      if (moment === 'waiting for the microphone') {
        await page.evaluate(() => { window.__takeProbe.micDelayMs = 1000; });
      }
      await page.click('#mic');
      assert.deepEqual(await view(page), { state: 'cleaning', status: 'Connecting…', live: '' });
      if (session) await until('the session request', () => cloudRequests(env, SESSION_PATH).length === 1);
      if (moment === 'waiting for the microphone') await until('the microphone request', async () => (await held(page)).getUserMedia === 1);
      if (moment === 'waiting for the open') await until('the socket', async () => (await held(page)).sockets.length === 1);
      // A summon meanwhile starts nothing: the start is under way.
      await summon(page);
      await page.keyboard.press('Escape');
      assert.equal((await hostCalls(page, 'hide_widget')).length, 1);
      // The delayed microphone answers after the Escape; it is released as it arrives.
      await until('the release', async () => {
        const h = await held(page);
        return h.streams === (session ? 0 : 1) && allReleased(h);
      });
      await sleep(300);
      const h = await held(page);
      assert.ok(allReleased(h), JSON.stringify(h));
      assert.equal(h.getUserMedia, session ? 0 : 1);
      assert.equal((await view(page)).state, 'idle');
      assert.equal(cloudRequests(env, SESSION_PATH).length, 1);
      env.cloud.requests.length = 0;
    });
  }
});

test('a mic click or a finish during a start gives it up, and the next click starts afresh', async () => {
  for (const gesture of ['mic', 'finish']) {
    env.stream.reset();
    env.stream.set({ openDelayMs: 1500 });
    await withWidget({}, async (page) => {
      await page.click('#mic');
      await until('the socket', async () => (await held(page)).sockets.length === 1);
      if (gesture === 'mic') await page.click('#mic');
      else await finish(page);
      await until('the release', async () => allReleased(await held(page)));
      assert.equal((await view(page)).state, 'idle');
      env.stream.set({ openDelayMs: null });
      await page.click('#mic');
      await waitState(page, 'listening');
      assert.equal((await held(page)).liveTracks, 1);
      await page.keyboard.press('Escape');
    });
  }
});

// The host says a summon as soon as the page's scripts have run, which a page that is loading
// afresh can meet before its settings are in: the summon waits for them and starts the take.
test('a summon that comes while the page still loads its settings starts the take once they are in', async () => {
  const summonEarly = () => document.addEventListener('DOMContentLoaded',
    () => window.dispatchEvent(new Event('quillbrae:summon')));
  await withWidget({ answers: { get_api_key: { resolve: API_KEY, delayMs: 300 } }, initScripts: [summonEarly] },
    async (page) => {
      await waitState(page, 'listening');
      await waitLive(page, WORDS.join(' '));
      assert.equal((await held(page)).getUserMedia, 1);
    });
});
