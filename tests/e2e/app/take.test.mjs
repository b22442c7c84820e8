// A whole take on the real program: Control+Shift+Space in another application, a sentence into
// the microphone, Control+Shift+Space again, and the cleaned words land in that application.
// The fake cloud hears the words from the audio itself, so the pasted text proves that the
// audio arrived whole, in order and at 16 kHz.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  filesHolding, findWidget, sleep, stopAll, waitFor, waitMapped, watchScreen, webProcessesOf, windowInfo,
} from './lib.mjs';
import {
  API_KEY, CHUNK_SAMPLES, clickInPage, dictate, focusTarget, recordingStreams, shortcut, startTakeDesktop,
  toneSpacing, view, waitState,
} from './take-lib.mjs';
import { cleanedText, toneRuns } from '../../fixtures/cloud/stream.mjs';
import { CLEANUP_PATH, SESSION_PATH } from '../../fixtures/cloud/server.mjs';

const WORDS = ['golf', 'alpha', 'juliet', 'delta', 'india'];
const TIMING = { leadMs: 100 };

let desktop;
before(async () => {
  desktop = await startTakeDesktop();
});
after(async () => {
  await stopAll();
  await desktop?.fake.close();
});

test('a dictation from the shortcut pastes exactly the spoken words, cleaned', async () => {
  const { app, target } = desktop;
  await focusTarget(target);
  const take = await dictate(desktop, WORDS, TIMING);

  const expected = cleanedText(WORDS.join(' '));
  await waitFor('the paste', async () => (await target.command('text')) === expected, { timeout: 15000 });
  await waitState(app, 'idle');
  assert.equal(await app.visible(), false, 'the inserted flash hides the widget');

  // What the service received is the played sentence at 16 kHz: every tone as long as played,
  // every step from one tone to the next as played, within one chunk.
  // The sound server that plays the sentence into the virtual microphone can break a tone for a
  // window or two when the machine is busy (seen with the program of before the graph was made
  // ahead too); such a break is joined, and the lengths below still bound what was lost or added.
  const runs = toneRuns(take.pcm(), { bridge: 2 * 320 });
  assert.deepEqual(runs.map((r) => r.word), WORDS);
  const { tone, step } = toneSpacing(TIMING);
  for (const run of runs) {
    assert.ok(Math.abs(run.end - run.start - tone) <= 2 * 320, `${run.word} lasts ${run.end - run.start} samples`);
  }
  for (let i = 1; i < runs.length; i += 1) {
    const gap = runs[i].start - runs[i - 1].start;
    assert.ok(Math.abs(gap - step) < CHUNK_SAMPLES, `${runs[i - 1].word} to ${runs[i].word}: ${gap} samples`);
  }
  assert.ok(take.endOfStream, 'the stop ended the audio stream');

  // The microphone is released: no recording stream of the program is left.
  await waitFor('the recording stream to close', async () => (await recordingStreams()).length === 0,
    { timeout: 5000 });
});

// What WebKitGTK keeps of every take's audio goes with the web process: a hidden page with a
// take behind it is loaded afresh in a new one after a pause, its settings back, and a summon
// given while the new page loads starts the next take all the same.
test('the page renews its web process while hidden, and a summon during the renewal still dictates', async () => {
  const { app, target, fake } = desktop;
  const webProcess = () => webProcessesOf(app.pid).join();
  const loads = () => app.events.filter((e) => e === 'loaded').length;
  const settingsBack = () => app.evaluate(`return document.getElementById('server').value === ${JSON.stringify(fake.cloud.url)}`);

  // The first scenario's take is behind the page: the pause renews it.
  const first = webProcess();
  await waitFor('the renewed page', async () => webProcess() !== first && webProcessesOf(app.pid).length === 1
    && await settingsBack(), { timeout: 10000 });

  // Shown, the page is the user's: it is not renewed.
  await app.show();
  assert.equal(await app.evaluate(`return await window.__VORNELL__.invoke('renew_page')`), false);
  await app.hide();
  await waitFor('the widget to hide', async () => (await app.visible()) === false);

  // Renewed on request, and summoned at once, before the new page is there.
  const before = { process: webProcess(), loads: loads() };
  await focusTarget(target);
  await app.evaluate(`setTimeout(() => window.__VORNELL__.invoke('renew_page'), 50); return null`);
  await waitFor('the web process to end', () => webProcess() !== before.process, { interval: 5 });
  assert.equal(loads(), before.loads, 'the new page is not there yet');
  const words = ['echo', 'hotel'];
  await dictate(desktop, words, TIMING);
  const expected = cleanedText(words.join(' '));
  await waitFor('the paste', async () => (await target.command('text')) === expected, { timeout: 15000 });
  assert.ok(loads() > before.loads, 'the page was loaded again');
  await waitFor('the recording stream to close', async () => (await recordingStreams()).length === 0,
    { timeout: 5000 });
});

const webProcessOf = (app) => webProcessesOf(app.pid).join();
const loadsOf = (app) => app.events.filter((e) => e === 'loaded').length;

// The renewal comes once the widget is hidden and the page has rested: the page is then loaded
// in a new web process, and shows and holds what it did before.
test('the raw words of a failed clean-up outlive a renewal: still the live text while the next take connects', async () => {
  const { app, target, fake } = desktop;
  const words = ['foxtrot', 'bravo'];
  await waitFor('the last take\'s widget to hide', async () => (await app.visible()) === false);
  await focusTarget(target);
  fake.cloud.set({ html: 500, only: CLEANUP_PATH });
  await dictate(desktop, words, TIMING);
  const failed = await waitState(app, 'error');
  assert.match(failed.status, /^Cleanup failed: ./);
  assert.equal(failed.live, words.join(' '));
  fake.cloud.set({});

  const before = { process: webProcessOf(app), loads: loadsOf(app) };
  await clickInPage(app, '#close');
  await waitFor('the widget to hide', async () => (await app.visible()) === false);
  await waitFor('the page in a new web process', () => webProcessOf(app) !== before.process
    && webProcessesOf(app.pid).length === 1 && loadsOf(app) > before.loads, { timeout: 10000 });
  await waitFor('the renewed page to start', () => app.evaluate(`return document.getElementById('server').value !== ''`));
  assert.deepEqual(await view(app), failed, 'the renewed page shows what the page showed');
  // The key in use went over with the rest, and rests nowhere but in the credential store, whose
  // file holds it encrypted. WebKit writes its storage to the disk a moment after a change.
  assert.equal(await app.evaluate(`return document.getElementById('apiKey').value`), API_KEY);
  const { HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR } = process.env;
  await sleep(3000);
  assert.deepEqual(filesHolding(API_KEY, [HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR]), [],
    'no file holds the key in the clear');

  // The next take, while the service takes its time to open the session.
  fake.cloud.set({ hang: true, only: SESSION_PATH });
  await shortcut();
  assert.deepEqual(await waitState(app, 'cleaning'), { state: 'cleaning', status: 'Connecting…', live: words.join(' ') });
  // The finish gesture gives the start up.
  await shortcut();
  await waitState(app, 'idle');
  fake.cloud.set({});
  await app.hide();
  assert.equal(await target.command('text'), '', 'nothing was pasted');
});

// A view that maps shows its page's last frame; a page still loading has none. The widget shown
// while its page is renewed reaches the screen only with the page drawn.
test('a widget shown while its page is renewed is never on the screen blank', async () => {
  const { app } = desktop;
  const { id } = await findWidget(app.pid);
  for (let round = 1; round <= 3; round += 1) {
    const at = await windowInfo(id);
    assert.equal(at.mapState, 'IsUnMapped');
    const screen = await watchScreen(at);
    const before = { process: webProcessOf(app), loads: loadsOf(app) };
    await app.evaluate(`setTimeout(() => window.__VORNELL__.invoke('renew_page'), 30); return null`);
    await waitFor('the web process to end', () => webProcessOf(app) !== before.process, { interval: 2 });
    await app.show();
    assert.equal(await app.visible(), true, 'shown as far as the program is concerned');
    await waitFor('the renewed page', () => loadsOf(app) > before.loads, { timeout: 10000 });
    await waitMapped(id);
    await sleep(300);
    const samples = await screen.stop();
    await app.hide();
    assert.ok(samples.some(([, what]) => what === 'page'), `round ${round}: the page was never seen`);
    const blank = samples.filter(([, what]) => what === 'blank').map(([ms]) => ms);
    assert.equal(blank.length, 0, `round ${round}: blank on the screen from ${blank[0]} ms to ${blank.at(-1)} ms`);
  }
});
