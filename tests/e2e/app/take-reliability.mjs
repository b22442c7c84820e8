// A hundred takes in a row in one running program, with the cloud failing in between, by a
// first-run user (the settings panel that the page opened on the first summon stays open
// throughout): every ordinary take is pasted, each fault ends in its own state, the next take
// works, and the microphone is released after every take. What a take leaves behind must not
// add up over a day of dictation: from take 10 to the end the program's resident memory grows by
// at most 20 MB (0.2 MB a take) and its web process's threads do not grow, at rest between
// takes. Right after a take, with that take's own memory and threads still there, the last ten
// takes reach no more than 20 MB and a few threads above what takes 10 to 19 reached (what each
// take kept for good would add a thread and 2.5 MB a take, 80 threads by then).
// Run on its own (a long run): tests/e2e/env/with-desktop.sh node --test THIS_FILE
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { sleep, stopAll, waitFor, webProcessesOf } from './lib.mjs';
import {
  dictate, focusTarget, recordingStreams, residentKb, shortcut, startTakeDesktop, view, waitState,
  webProcessThreads,
} from './take-lib.mjs';
import { cleanedText } from '../../fixtures/cloud/stream.mjs';
import { CLEANUP_PATH, SESSION_PATH } from '../../fixtures/cloud/server.mjs';
import { TONE_WORDS } from '../../fixtures/audio/tones.mjs';

const TAKES = 100;
const MEASURED_FROM = 10;
const GROWTH_LIMIT_KB = 20 * 1024;
const THREADS_OF_THE_MOMENT = 5;
const TIMING = { leadMs: 100, toneMs: 250, gapMs: 250, tailMs: 200 };

// Short sentences that differ from take to take.
function wordsOf(n) {
  const all = TONE_WORDS.map((t) => t.word);
  return [all[n % 10], all[(n * 3 + 1) % 10], all[(n * 7 + 5) % 10]];
}

// Each fault with what it does to one take and the state it must end in.
const FAULTS = [
  {
    name: 'the cloud is down',
    arrange: ({ fake }) => fake.cloud.set({ drop: true, only: SESSION_PATH }),
    async take(desktop) {
      await shortcut();
      const shown = await waitState(desktop.app, 'error');
      assert.notEqual(shown.status, 'Error', 'the web view\'s own failure text');
      return '';
    },
  },
  {
    name: 'the clean-up answers 500 with an HTML page',
    arrange: ({ fake }) => fake.cloud.set({ html: 500, only: CLEANUP_PATH }),
    async take(desktop, words) {
      await dictate(desktop, words, TIMING);
      const shown = await waitState(desktop.app, 'error');
      assert.match(shown.status, /^Cleanup failed: ./);
      assert.equal(shown.live, words.join(' '), 'the raw words stay on screen');
      return '';
    },
  },
  {
    name: 'the socket closes in the middle of the take',
    arrange: ({ fake }) => fake.stream.set({ closeAfterFinals: 1 }),
    async take(desktop, words) {
      await dictate(desktop, words, TIMING);
      await waitState(desktop.app, 'inserted');
      return cleanedText(words[0]);
    },
  },
  {
    name: 'the service sends an exception before any word',
    arrange: ({ fake }) => fake.stream.set({ exceptionAfterFrames: 2, exceptionMessage: 'Injected failure' }),
    async take(desktop, words) {
      await dictate(desktop, words, TIMING);
      const shown = await waitState(desktop.app, 'error');
      assert.equal(shown.status, 'Injected failure');
      return '';
    },
  },
];

let desktop;
let measured;
after(async () => {
  await stopAll();
  await desktop?.fake.close();
});

test(`${TAKES} takes in one run, with faults in between`, { timeout: 15 * 60 * 1000 }, async () => {
  desktop = await startTakeDesktop({ firstRun: true });
  const { app, fake, target } = desktop;
  const panelAsLeft = await panelOf(app);
  assert.equal(panelAsLeft.panel, 'block', 'the first summon opened the settings');
  let atStart;
  const afterTake = [];
  for (let n = 1; n <= TAKES; n += 1) {
    const words = wordsOf(n);
    const fault = n % 9 === 4 ? FAULTS[Math.floor(n / 9) % FAULTS.length] : null;
    await focusTarget(target);
    let expected;
    if (fault) {
      fault.arrange(desktop);
      expected = await fault.take(desktop, words);
      fake.cloud.set({});
      fake.stream.set({ closeAfterFinals: null, exceptionAfterFrames: null, exceptionMessage: null });
    } else {
      await dictate(desktop, words, TIMING);
      expected = cleanedText(words.join(' '));
    }
    const where = `take ${n}${fault ? ` (${fault.name})` : ''}`;
    await waitFor(`${where}: the paste`, async () => (await target.command('text')) === expected,
      { timeout: 10000 }).catch(async (error) => {
      throw new Error(`${error.message}: the target holds ${JSON.stringify(await target.command('text'))}, `
        + `the page shows ${JSON.stringify(await view(app).catch(() => null))}`);
    });
    // Until the widget hides after the take, the page that ran it is the one there: a page is
    // renewed only while hidden, with neither its paste nor its inserted flash under way.
    if (n >= MEASURED_FROM) afterTake.push(await sample(app.pid));
    // An error stays on screen; the user hides the widget before the next take.
    if ((await app.evaluate('return document.body.dataset.state')) === 'error') await app.hide();
    await waitFor(`${where}: the widget to hide`, async () => (await app.visible()) === false, { timeout: 5000 });
    await waitFor(`${where}: the microphone's release`, async () => (await recordingStreams()).length === 0,
      { timeout: 5000 });
    assert.equal(await target.command('text'), expected, `${where}: nothing pasted later`);
    if (n === MEASURED_FROM) atStart = await settled(app.pid);
  }
  const atEnd = await settled(app.pid);
  const growth = atEnd.memory - atStart.memory;
  const highest = (samples, field) => Math.max(...samples.map((s) => s[field]));
  const early = afterTake.slice(0, 10);
  const late = afterTake.slice(-10);
  const peak = highest(late, 'memory') - highest(early, 'memory');
  const threadsEarly = highest(early, 'threads');
  const threadsLate = highest(late, 'threads');
  console.log(`resident memory of the program's processes: ${atStart.memory} kB at take ${MEASURED_FROM}, `
    + `${growth >= 0 ? '+' : ''}${growth} kB by take ${TAKES} (${Math.round(growth / (TAKES - MEASURED_FROM))} kB a take), `
    + `${peak >= 0 ? '+' : ''}${peak} kB from the highest right after takes ${MEASURED_FROM}-${MEASURED_FROM + 9} `
    + `to the highest right after the last ten; web process threads at rest: ${atStart.threads} at take `
    + `${MEASURED_FROM}, ${atEnd.threads} at take ${TAKES}; right after a take at most ${threadsEarly} in takes `
    + `${MEASURED_FROM}-${MEASURED_FROM + 9}, ${threadsLate} in the last ten; ${webProcessesSeen.size} web processes `
    + `from take ${MEASURED_FROM} on`);
  measured = { atStart, atEnd, growth, peak, threadsEarly, threadsLate };
  // Renewed over and over, the page still shows what the user left there.
  assert.deepEqual(await panelOf(app), panelAsLeft);
  assert.ok(webProcessesSeen.size >= 10, `the page ran in ${webProcessesSeen.size} web processes`);
});

test(`memory and the web process's threads stay flat from take ${MEASURED_FROM} to take ${TAKES}`, () => {
  assert.ok(measured, 'the takes ran to the end');
  const { atStart, atEnd, growth, peak, threadsEarly, threadsLate } = measured;
  assert.ok(growth <= GROWTH_LIMIT_KB, `memory grew by ${growth} kB from take ${MEASURED_FROM} to take ${TAKES}`);
  assert.ok(peak <= GROWTH_LIMIT_KB, `right after a take memory grew by ${peak} kB from early on to the last ten takes`);
  assert.ok(atEnd.threads <= atStart.threads,
    `the web process went from ${atStart.threads} to ${atEnd.threads} threads at rest`);
  assert.ok(threadsLate <= threadsEarly + THREADS_OF_THE_MOMENT,
    `right after a take the web process had up to ${threadsEarly} threads early on, ${threadsLate} in the last ten takes`);
});

// The program right after a take, as it is then: its memory and the threads of the web process
// that ran the take, while the widget still shows; a hidden page may be renewed at any moment,
// and a sample then would see either process.
const webProcessesSeen = new Set();
async function sample(pid) {
  await waitFor('a single web process', () => webProcessesOf(pid).length === 1, { interval: 20 });
  webProcessesSeen.add(webProcessesOf(pid)[0]);
  return { memory: residentKb(pid), threads: webProcessThreads(pid) };
}

// The settings panel and its fields as the user sees them.
const panelOf = (app) => app.evaluate(`return {
  panel: document.getElementById('settings').style.display,
  fields: ['language', 'pack', 'tone', 'server', 'apiKey'].map((id) => document.getElementById(id).value),
}`);

// The program at rest between takes, after the pause in which a page with takes behind it is
// renewed and once the page is back with its settings: the lowest thread count and memory seen
// over a few seconds, so that a thread or a buffer of the moment does not count.
async function settled(pid) {
  await sleep(2500);
  await waitFor('the page with its settings', async () => webProcessesOf(pid).length === 1
    && desktop.app.evaluate(`return document.getElementById('server').value !== ''`));
  let threads = Infinity;
  let memory = Infinity;
  for (let i = 0; i < 10; i += 1) {
    await sleep(300);
    threads = Math.min(threads, webProcessThreads(pid));
    memory = Math.min(memory, residentKb(pid));
  }
  return { threads, memory };
}
