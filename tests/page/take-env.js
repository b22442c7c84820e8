// Shared set-up of the take scenarios: the widget page in Chromium whose microphone plays a tone
// sentence, pointed through its stored settings at the fake cloud service and its recognition
// stream.
import { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { startUiServer, openWidget } from './harness.js';
import { writeSentenceWav } from '../fixtures/audio/tones.mjs';
import { SESSION_PATH, CLEANUP_PATH } from '../fixtures/cloud/server.mjs';
import { startCloudWithStream } from '../fixtures/cloud/stream.mjs';

export const API_KEY = 'qb_live_page-test';
export const LEAD_MS = 2000;

// One browser whose fake microphone plays `words` once per capture, then silence. The capture
// runs from the microphone's opening, so the lead silence covers the audio graph's start.
export async function startTakeEnv(words) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vornell-take-'));
  const wav = writeSentenceWav(path.join(dir, 'sentence.wav'), words, { leadMs: LEAD_MS });
  const ui = await startUiServer();
  const fake = await startCloudWithStream({ keys: [API_KEY] });
  const { cloud, stream } = fake;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}%noloop`,
      // Summons arrive as script events, not user gestures; the audio must run all the same.
      '--autoplay-policy=no-user-gesture-required'],
  });
  return {
    ui, cloud, stream, browser, setCleanup: fake.setCleanup,
    async close() {
      await browser.close();
      await fake.close();
      await ui.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Records the microphone streams, audio contexts and sockets that the page makes, so that a
// test can see what a take left open; a context that a microphone source joined counts as fed.
// `__takeProbe.holdAudio` keeps audio contexts suspended (new ones, and the page's resumes):
// their worklet then posts no chunk until the test calls `__takeProbe.resumeAudio()`.
// `__takeProbe.micDelayMs` holds back the microphone's answer that long. `__takeProbe.steps`
// lists the steps of a start as the platform sees them, in the order they happen.
function instrumentPlatform() {
  const probe = {
    getUserMedia: 0, streams: [], contexts: [], sockets: [], steps: [], holdAudio: false, micDelayMs: 0,
    cleanupDelayMs: 0,
  };
  window.__takeProbe = probe;
  const devices = navigator.mediaDevices;
  const getUserMedia = devices.getUserMedia.bind(devices);
  devices.getUserMedia = async (constraints) => {
    probe.getUserMedia += 1;
    probe.steps.push('microphone');
    const stream = await getUserMedia(constraints);
    if (probe.micDelayMs) await new Promise((resolve) => setTimeout(resolve, probe.micDelayMs));
    probe.streams.push(stream);
    return stream;
  };
  window.AudioContext = class extends window.AudioContext {
    constructor(...args) {
      super(...args);
      this.fed = false;
      probe.contexts.push(this);
      if (probe.holdAudio) this.suspend();
    }

    createMediaStreamSource(...args) {
      this.fed = true;
      probe.steps.push('microphone source');
      return super.createMediaStreamSource(...args);
    }

    resume() {
      return probe.holdAudio ? Promise.resolve() : super.resume();
    }
  };
  probe.resumeAudio = () => {
    probe.holdAudio = false;
    return Promise.all(probe.contexts.filter((c) => c.state !== 'closed').map((c) => c.resume()));
  };
  // `__takeProbe.cleanupDelayMs` holds back the clean-up request's reply that long.
  const fetch = window.fetch.bind(window);
  window.fetch = async (...args) => {
    const session = String(args[0]).endsWith('/api/v1/transcribe-session');
    if (session) probe.steps.push('session sent');
    let reply;
    try {
      reply = await fetch(...args);
    } finally {
      if (session) probe.steps.push('session settled');
    }
    if (String(args[0]).endsWith('/api/v1/cleanup') && probe.cleanupDelayMs) {
      await new Promise((resolve) => setTimeout(resolve, probe.cleanupDelayMs));
    }
    return reply;
  };
  window.WebSocket = class extends window.WebSocket {
    constructor(...args) {
      super(...args);
      probe.steps.push('socket');
      probe.sockets.push(this);
    }
  };
}

// The environment of one test file, started once; every test begins with a fresh stream and
// cloud (no switches, nothing recorded).
export function takeSuite(words) {
  const env = {};
  before(async () => {
    Object.assign(env, await startTakeEnv(words));
  });
  after(() => env.close?.());
  beforeEach(() => {
    env.stream.reset();
    cloudAnswers.reset(env);
    env.cloud.requests.length = 0;
  });
  return env;
}

// Runs `fn` with a fresh widget page; the page must not throw meanwhile.
export async function withWidget(env, options, fn) {
  const w = await openTakeWidget(env, options);
  try {
    await fn(w.page);
    assert.deepEqual(w.errors, [], 'the page threw');
  } finally {
    await w.close();
  }
}

export const summon = (page) => page.evaluate(() => window.dispatchEvent(new Event('quillbrae:summon')));
export const finish = (page) => page.evaluate(() => window.dispatchEvent(new Event('quillbrae:finish')));

// The widget page with an API key and the fake cloud as its server (or `server`).
export async function openTakeWidget(env, { apiKey = API_KEY, answers = {}, initScripts = [], server } = {}) {
  const widget = await openWidget(env.browser, env.ui.url, {
    answers: { get_api_key: { resolve: apiKey }, ...answers },
    storage: { quillbrae: JSON.stringify({ server: server ?? env.cloud.url }) },
    initScripts: [instrumentPlatform, ...initScripts],
  });
  return widget;
}

// What the user sees: state, status line and live text.
export function view(page) {
  return page.evaluate(() => ({
    state: document.body.dataset.state,
    status: document.getElementById('status').textContent,
    live: document.getElementById('live').textContent,
  }));
}

// Waits for a page condition; a timeout says what the page showed instead.
async function waitPage(page, what, fn, arg, timeout) {
  try {
    await page.waitForFunction(fn, arg, { timeout });
  } catch (error) {
    const seen = await view(page).catch(() => ({}));
    throw new Error(`timed out waiting for ${what}; the page shows ${JSON.stringify(seen)}`, { cause: error });
  }
}

export function waitState(page, state, { timeout = 10000 } = {}) {
  return waitPage(page, `state ${state}`, (s) => document.body.dataset.state === s, state, timeout);
}

export function waitLive(page, text, { timeout = 10000 } = {}) {
  return waitPage(page, `live text "${text}"`, (t) => document.getElementById('live').textContent === t, text, timeout);
}

// What the page holds of the platform: live microphone tracks, audio contexts' states,
// sockets' ready states (0 connecting, 1 open, 2 closing, 3 closed).
export function held(page) {
  return page.evaluate(() => {
    const p = window.__takeProbe;
    return {
      getUserMedia: p.getUserMedia,
      streams: p.streams.length,
      liveTracks: p.streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length,
      contexts: p.contexts.map((c) => c.state),
      fedContexts: p.contexts.filter((c) => c.fed).map((c) => c.state),
      sockets: p.sockets.map((s) => s.readyState),
    };
  });
}

// Everything a take acquired is released (a closing socket counts: its close is under way). The
// one context that may stay open is the next take's, made ahead: suspended, and never fed.
export function allReleased(h) {
  const open = h.contexts.filter((s) => s !== 'closed');
  return h.liveTracks === 0 && h.fedContexts.every((s) => s === 'closed')
    && open.length <= 1
    && open.every((s) => s === 'suspended') && h.sockets.every((s) => s >= 2);
}

export const startSteps = (page) => page.evaluate(() => window.__takeProbe.steps);

// A loopback address where nothing listens: a port that was free a moment ago.
export async function unreachableServer() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}

export function hostCalls(page, command) {
  return page.evaluate((c) => window.__fakeHost.calls.filter(([name]) => !c || name === c), command);
}

// Waits for the page that the fake host loaded in place of the one it renewed (harness.js), until
// its script has run.
export async function waitRenewed(page) {
  await page.waitForFunction(() => window.__fakeHost?.renewed === true, null, { timeout: 10000 });
  await page.evaluate(() => import('./widget.js'));
}

// The host calls of the page since its last renewal.
export async function callsSinceRenewal(page) {
  const calls = await hostCalls(page);
  return calls.slice(calls.findLastIndex(([name]) => name === '(renewed)') + 1);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, probe, { timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The fake cloud's answers, for the cases a take meets.
export const cloudAnswers = {
  reset: (env) => {
    env.cloud.set({});
    env.setCleanup(null);
  },
  refuseSession: (env, status, members) => env.cloud.set({ refuse: { status, ...members }, only: SESSION_PATH }),
  refuseCleanup: (env, status, members) => env.cloud.set({ refuse: { status, ...members }, only: CLEANUP_PATH }),
  cleaned: (env, value) => env.setCleanup(() => value),
};

export { cleanedText as cleanText } from '../fixtures/cloud/stream.mjs';

export function cloudRequests(env, path) {
  return env.cloud.requests.filter((r) => r.method === 'POST' && r.path === path);
}
