// A take while it records, in a real browser: the words as they arrive, what the service can do
// to the stream (exceptions, a closed socket, messages that make no sense), a stop without
// audio, and the controls that must not end or duplicate a take.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  takeSuite, withWidget as withTakeWidget, summon, finish, view, waitState, waitLive, held, allReleased, hostCalls, until,
  sleep, cloudRequests, cloudAnswers, cleanText,
} from './take-env.js';
import { transcriptFrame, exceptionFrame } from '../fixtures/cloud/stream.mjs';

const WORDS = ['alpha', 'bravo', 'charlie'];

const env = takeSuite(WORDS);
const withWidget = (options, fn) => withTakeWidget(env, options, fn);
const cleanupTranscripts = () => cloudRequests(env, '/api/v1/cleanup').map((r) => JSON.parse(r.body).transcript);

async function listening(page) {
  await page.click('#mic');
  await waitState(page, 'listening');
  return until('the take\'s socket', () => env.stream.takes.at(-1)?.openedAt && env.stream.takes.at(-1));
}

test('partial and final words show as they arrive; the finals are cleaned up', async () => {
  env.stream.set({ deaf: true });
  await withWidget({}, async (page) => {
    const take = await listening(page);
    const steps = [
      [[{ partial: false, text: 'A' }], 'A'],
      [[{ partial: true, text: 'B' }], 'A B'],
      [[{ partial: false, text: 'B C' }], 'A B C'],
      // An empty first alternative, a result without alternatives and a frame without results
      // change nothing.
      [[{ partial: true, text: '' }], 'A B C'],
    ];
    for (const [results, live] of steps) {
      take.send(transcriptFrame(results));
      await waitLive(page, live);
    }
    take.send(new TextEncoder().encode(JSON.stringify({})));
    take.send(new Uint8Array([1, 2, 3]));
    await sleep(150);
    assert.deepEqual(await view(page), { state: 'listening', status: 'Listening… click mic to finish', live: 'A B C' });
    await page.click('#mic');
    await waitState(page, 'inserted');
    assert.deepEqual(cleanupTranscripts(), ['A B C']);
    assert.deepEqual(await hostCalls(page, 'insert_text'), [['insert_text', { text: cleanText('A B C') }]]);
  });

  // Without finals, the last partial words are the transcript.
  env.stream.reset();
  env.stream.set({ deaf: true });
  env.cloud.requests.length = 0;
  await withWidget({}, async (page) => {
    const take = await listening(page);
    take.send(transcriptFrame([{ partial: true, text: 'hello wor' }]));
    await waitLive(page, 'hello wor');
    await page.click('#mic');
    await waitState(page, 'inserted');
    assert.deepEqual(cleanupTranscripts(), ['hello wor']);
  });
});

test('the recogniser\'s words reach the live text, also among undecodable messages', async () => {
  env.stream.set({ garbage: true });
  await withWidget({}, async (page) => {
    await listening(page);
    await waitLive(page, WORDS.join(' '));
    await page.click('#mic');
    await waitState(page, 'inserted');
    assert.deepEqual(cleanupTranscripts(), [WORDS.join(' ')]);
  });
});

test('an exception frame stops the take: its message without words, the words with them', async () => {
  const cases = [
    { name: 'with a message', message: 'Your request timed out because no new audio was received.' },
    { name: 'without a message', message: undefined, status: 'Transcribe error' },
  ];
  for (const c of cases) {
    env.stream.reset();
    env.stream.set({ deaf: true });
    await withWidget({}, async (page) => {
      const take = await listening(page);
      take.send(exceptionFrame(c.message));
      await waitState(page, 'error');
      assert.equal((await view(page)).status, c.status ?? c.message, c.name);
      // The socket was still open: the stop ended the stream first.
      assert.deepEqual(take.events.filter((e) => e === 'end'), ['end'], c.name);
      assert.ok(allReleased(await held(page)), c.name);
      assert.deepEqual(cleanupTranscripts(), []);
    });
  }

  // Words before the exception are cleaned and pasted.
  env.stream.reset();
  env.cloud.requests.length = 0;
  await withWidget({}, async (page) => {
    const take = await listening(page);
    await waitLive(page, 'alpha bravo');
    take.send(exceptionFrame('Internal failure'));
    await waitState(page, 'inserted');
    const [transcript] = cleanupTranscripts();
    assert.match(transcript, /^alpha bravo( charlie)?$/);
    assert.deepEqual(await hostCalls(page, 'insert_text'), [['insert_text', { text: cleanText(transcript) }]]);
  });
});

test('a socket the service closed leaves the take listening; the stop decides at once', async () => {
  const cases = [
    { name: 'after words', close: { closeAfterFinals: 1 }, outcome: 'inserted' },
    { name: 'without words', close: { deaf: true, closeAfterFrames: 5 }, outcome: 'error', status: 'Didn\'t catch that — try again.' },
  ];
  for (const c of cases) {
    env.stream.reset();
    env.stream.set(c.close);
    env.cloud.requests.length = 0;
    await withWidget({}, async (page) => {
      const take = await listening(page);
      await until('the close', () => take.closed);
      await sleep(300);
      assert.equal((await view(page)).state, 'listening', c.name);
      await page.click('#mic');
      await waitState(page, c.outcome);
      if (c.status) assert.equal((await view(page)).status, c.status, c.name);
      else assert.deepEqual(cleanupTranscripts(), ['alpha'], c.name);
      assert.ok(!take.events.includes('end'), `${c.name}: an end-of-stream frame on a closed socket`);
      // Nothing but the frames that were under way when the service closed.
      assert.ok(take.events.length <= (c.close.closeAfterFrames ?? Infinity) + 2, c.name);
      assert.ok(allReleased(await held(page)), c.name);
    });
  }
});

test('a take that sent no audio and heard nothing stops quietly in idle', async () => {
  await withWidget({}, async (page) => {
    await page.evaluate(() => { window.__takeProbe.holdAudio = true; });
    const take = await listening(page);
    await sleep(300);
    await page.click('#mic');
    await waitState(page, 'idle');
    assert.deepEqual(take.events, ['end']);
    assert.deepEqual(cleanupTranscripts(), []);
    assert.deepEqual(await hostCalls(page, 'insert_text'), []);
    assert.ok(allReleased(await held(page)));
  });
});

test('hiding, summoning and a finish without a take neither end nor duplicate a take', async () => {
  await withWidget({}, async (page) => {
    await finish(page);
    assert.deepEqual(await view(page), { state: 'idle', status: 'Ctrl+Shift+Space anywhere', live: '' });

    const take = await listening(page);
    await page.click('#close');
    assert.equal((await hostCalls(page, 'hide_widget')).length, 1);
    await page.evaluate(() => document.body.classList.remove('enter'));
    await summon(page);
    // The summon only replays the entry animation; the take goes on recording.
    assert.equal(await page.evaluate(() => document.body.classList.contains('enter')), true);
    await waitLive(page, WORDS.join(' '));
    assert.equal((await view(page)).state, 'listening');
    assert.equal(cloudRequests(env, '/api/v1/transcribe-session').length, 1);
    assert.equal((await held(page)).getUserMedia, 1);
    assert.ok(!take.closed);
    await finish(page);
    await waitState(page, 'inserted');
  });
});

test('Escape while recording ends the take without a request or a paste, and hides', async () => {
  await withWidget({}, async (page) => {
    const take = await listening(page);
    await waitLive(page, 'alpha');
    await page.keyboard.press('Escape');
    assert.equal((await hostCalls(page, 'hide_widget')).length, 1);
    await until('the release', async () => allReleased(await held(page)));
    await until('the socket to close', () => take.closed);
    await sleep(900);
    assert.deepEqual(cleanupTranscripts(), []);
    assert.deepEqual(await hostCalls(page, 'insert_text'), []);
    assert.ok(!take.events.includes('end'));
    // Neither the state nor the words change; the next summon starts a new take.
    assert.equal((await view(page)).state, 'listening');
    await summon(page);
    await waitState(page, 'cleaning');
    await waitState(page, 'listening');
    assert.equal(env.stream.takes.length, 2);
  });
});
