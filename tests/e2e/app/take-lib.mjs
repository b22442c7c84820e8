// The pieces of a take on the real program: the fake cloud with its recognition stream, the
// real program (the probe, for reading its page), a GTK paste target with the keyboard focus,
// the real shortcut, and the PulseAudio microphone playing a tone sentence.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { Probe, REPO, click, executable, findWidget, sleep, startProbe, waitFor } from './lib.mjs';
import { SENTENCE_TIMING, writeSentenceWav } from '../../fixtures/audio/tones.mjs';
import { startCloudWithStream } from '../../fixtures/cloud/stream.mjs';

const run = promisify(execFile);

export const API_KEY = 'qb_live_e2e-take';
export const CHUNK_SAMPLES = 1625; // the longest chunk, at 44.1 kHz (1621 at 48 kHz)

export const press = (keys) => run('xdotool', ['key', keys], { timeout: 10000 });
export const shortcut = () => press('ctrl+shift+space');

// A sentence file per word list, written once.
const sentences = new Map();
export function sentence(words, timing = {}) {
  const key = JSON.stringify([words, timing]);
  if (!sentences.has(key)) {
    const dir = mkdtempSync(path.join(tmpdir(), 'vornell-sentence-'));
    sentences.set(key, writeSentenceWav(path.join(dir, `${words.join('-')}.wav`), words, timing));
  }
  return sentences.get(key);
}

// Plays the file into the desktop's microphone and returns once it has been played.
export const speak = (file) => run(path.join(REPO, 'tests/e2e/env/feed-mic.sh'), [file], { timeout: 30000 });

// The page as the user sees it.
export function view(app) {
  return app.evaluate(`return {
    state: document.body.dataset.state,
    status: document.getElementById('status').textContent,
    live: document.getElementById('live').textContent,
  };`);
}

export async function waitState(app, state, { timeout = 15000 } = {}) {
  let last;
  try {
    return await waitFor(`the page state ${state}`, async () => {
      last = await view(app);
      return last.state === state && last;
    }, { timeout, interval: 20 });
  } catch (error) {
    throw new Error(`${error.message}; the page shows ${JSON.stringify(last)}`);
  }
}

// Recording streams that PulseAudio holds for clients (the virtual microphone's own stream, a
// module's, has no client).
export async function recordingStreams() {
  const { stdout } = await run('pactl', ['list', 'short', 'source-outputs'], { timeout: 10000 });
  return stdout.split('\n').filter(Boolean).map((line) => line.split('\t'))
    .filter(([, , client]) => client !== '-');
}

// The program and every process it started (WebKit's web and network processes).
export function processTree(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

// Resident memory of the program's processes together, in kB.
export function residentKb(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      const match = readFileSync(`/proc/${p}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
      if (match) total += Number(match[1]);
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

// Threads of the program's web process (WebKit's process that runs the page and its audio).
export function webProcessThreads(pid) {
  for (const p of processTree(pid)) {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      if (/^Name:\s+WebKitWebProces/m.test(status)) return Number(status.match(/^Threads:\s+(\d+)/m)[1]);
    } catch {
      // ended meanwhile
    }
  }
  throw new Error(`no web process under pid ${pid}`);
}

// The program pointed at the fake cloud the way a user does it: the Server and API-key fields of
// its settings panel. The page is ready once its settings have loaded, which fills the fields.
// With `firstRun` the user comes to the panel as a first-run user does: a summon without a key,
// on which the page opens the panel with its first-run message; the user clicks into the panel,
// types into the fields, commits each (its change event), and presses Escape. The panel then
// stays open through every later take. Otherwise the fields are set and the panel stays closed.
export const FIRST_RUN = 'First time? Tap “Get your key” to set up.';

export async function startTakeDesktop({ firstRun = false } = {}) {
  const fake = await startCloudWithStream({ keys: [API_KEY] });
  const app = await startProbe();
  await waitFor('the page to load its settings',
    () => app.evaluate(`return document.getElementById('server').value !== ''`));
  const fields = [['server', fake.cloud.url], ['apiKey', API_KEY]];
  if (firstRun) {
    await shortcut();
    const shown = await waitState(app, 'error');
    if (shown.status !== FIRST_RUN) throw new Error(`the first summon shows "${shown.status}"`);
    await clickInPage(app, '#server');
    await app.evaluate(`
      for (const [id, value] of ${JSON.stringify(fields)}) {
        const field = document.getElementById(id);
        field.focus();
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.dispatchEvent(new Event('change', { bubbles: true }));
      }
      return null;
    `);
    await press('Escape');
    await waitFor('Escape to hide the widget', async () => (await app.visible()) === false);
  } else {
    await app.evaluate(`
      for (const [id, value] of ${JSON.stringify(fields)}) {
        const field = document.getElementById(id);
        field.value = value;
        field.dispatchEvent(new Event('change'));
      }
      document.getElementById('settings').style.display = '';
      return null;
    `);
  }
  const target = new Probe(executable('VORNELL_PASTE_TARGET'));
  await target.waitEvent('ready');
  return { fake, app, target };
}

// A real click (the pointer and its button) on an element of the shown widget's page.
export async function clickInPage(app, selector) {
  const { x, y } = await findWidget(app.pid);
  const at = await app.evaluate(`
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, ratio: window.devicePixelRatio };
  `);
  await click(x + at.x * at.ratio, y + at.y * at.ratio);
}

// Gives the paste target the keyboard focus with empty contents.
export async function focusTarget(target) {
  await target.command('set ""');
  if ((await target.command('focus')) !== true) throw new Error('the paste target did not get the focus');
}

// One take by the user's means: the shortcut, the sentence into the microphone, the shortcut.
// Returns the fake stream's record of it.
export async function dictate(desktop, words, timing) {
  const { fake, app } = desktop;
  const before = fake.stream.takes.length;
  await shortcut();
  const take = await waitFor('the take\'s socket to open', () => {
    const t = fake.stream.takes[before];
    return t?.openedAt && t;
  }).catch(async (error) => {
    throw new Error(`${error.message}; the page shows ${JSON.stringify(await view(app).catch(() => null))}`);
  });
  // Listening, or already past it when the service ended the take at once.
  await waitFor('the start to end', async () => (await view(app)).status !== 'Connecting…', { interval: 20 });
  await speak(sentence(words, timing));
  await shortcut();
  return take;
}

// The expected spacing of the tones' starts in received samples.
export function toneSpacing(timing = {}) {
  const { toneMs, gapMs } = { ...SENTENCE_TIMING, ...timing };
  return { tone: (toneMs * 16000) / 1000, step: ((toneMs + gapMs) * 16000) / 1000 };
}

export { sleep };
