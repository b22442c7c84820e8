// The take's own costs on the real program against the fake cloud on loopback, over TAKES takes
// (30): the start latency from the shortcut press to the listening state, and the finish
// overhead: the time from the finishing shortcut to the insert's return, less the specified
// waits (end-of-stream 700, insert 160 + 4 key events × 20 + 220 ms) and the fake clean-up's
// own time (its whole request as the page sees it, the CORS preflight included). Summarised with the page's own percentile and latencyStatus.
// Then the CPU of all the program's processes over CPU_SECONDS (10) of a take listening to
// silence, beside the same figure for the widget shown idle, each with its split by process and
// the busiest threads. Figures only.
// Run through bench/take.sh.
import { percentile, latencyStatus } from '../../ui/dictation-core.js';
import { stopAll, waitFor } from '../../tests/e2e/app/lib.mjs';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';

import { sleep } from '../../tests/e2e/app/lib.mjs';
import {
  focusTarget, processTree, sentence, shortcut, speak, startTakeDesktop, waitState,
} from '../../tests/e2e/app/take-lib.mjs';

const TAKES = Number(process.env.TAKES ?? 30);
const CPU_SECONDS = Number(process.env.CPU_SECONDS ?? 10);
const SPECIFIED_WAITS_MS = 700 + 160 + 80 + 220;
const WORDS = ['echo', 'hotel'];
const TIMING = { leadMs: 100, toneMs: 250, gapMs: 250, tailMs: 200 };

const desktop = await startTakeDesktop();
const { app, target } = desktop;
// The page's own timings, kept in the page; a renewed page (every few takes) is measured afresh.
const instrument = () => app.evaluate(`
  if (window.__states) return false;
  window.__states = [];
  window.addEventListener('quillbrae:finish', () => window.__states.push(['finish', Date.now()]));
  const fetch = window.fetch;
  window.fetch = (url, ...rest) => {
    if (!String(url).endsWith('/api/v1/cleanup')) return fetch(url, ...rest);
    const began = performance.now();
    return fetch(url, ...rest).then(async (reply) => {
      const body = await reply.clone().text();
      window.__cleanupMs = performance.now() - began;
      return reply;
    });
  };
  const invoke = window.__VORNELL__.invoke;
  window.__VORNELL__.invoke = (command, ...rest) => {
    if (command !== 'insert_text') return invoke(command, ...rest);
    const began = Date.now();
    return invoke(command, ...rest).finally(() => window.__states.push(['insert', Date.now() - began]));
  };
  new MutationObserver(() => window.__states.push([document.body.dataset.state, Date.now()]))
    .observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
  return true;
`);
// Before a take: the page there with its settings (a renewal starts right after a hide), measured.
// Returns whether it is a page that has not had a take yet.
async function pageReady() {
  await sleep(100);
  await waitFor('the page with its settings', () => app.evaluate(`return document.getElementById('server').value !== ''`));
  return instrument();
}
const stateAfter = (state, since) => waitFor(`state ${state}`, () => app.evaluate(`
  return window.__states.find(([s, t]) => s === ${JSON.stringify(state)} && t >= ${since})?.[1] ?? null;
`), { interval: 10, timeout: 20000 });

// When each press of Space reached the X server's clients, read from XInput 2 raw events by a
// client that runs throughout: the time that starting xdotool takes on a loaded machine is then
// no part of the program's figures.
const SPACE_KEYCODE = 65;
const spaces = [];
const keyWatch = spawn('stdbuf', ['-oL', 'xinput', 'test-xi2', '--root'], { stdio: ['ignore', 'pipe', 'ignore'] });
let rawPress = null;
createInterface({ input: keyWatch.stdout }).on('line', (line) => {
  if (line.startsWith('EVENT type')) rawPress = line.includes('(RawKeyPress)') ? Date.now() : null;
  else if (rawPress !== null && line.trim() === `detail: ${SPACE_KEYCODE}`) spaces.push(rawPress);
});
await sleep(1000);
// Presses the shortcut; returns the time before the command and the time its Space arrived.
async function pressShortcut() {
  const command = Date.now();
  const seen = spaces.length;
  await shortcut();
  const arrived = await waitFor('the Space press to arrive', () => spaces[seen] ?? null, { interval: 5 });
  return { command, arrived };
}

const starts = [];
const startsFromKey = [];
const overheads = [];
const overheadsFromKey = [];
const toEvent = [];
const toEventFromKey = [];
const inserts = [];
const onNewPage = [];
for (let n = 0; n < TAKES; n += 1) {
  const fresh = await pageReady();
  await focusTarget(target);
  const pressed = await pressShortcut();
  const listening = await stateAfter('listening', pressed.command);
  starts.push(listening - pressed.command);
  startsFromKey.push(listening - pressed.arrived);
  if (fresh && n > 0) onNewPage.push(listening - pressed.command);
  await speak(sentence(WORDS, TIMING));
  const finished = await pressShortcut();
  const inserted = await stateAfter('inserted', finished.command);
  const event = await stateAfter('finish', finished.command);
  const insert = await app.evaluate('return window.__states.filter(([s]) => s === "insert").at(-1)[1]');
  inserts.push(insert - (160 + 80 + 220));
  const cleanup = await app.evaluate('return window.__cleanupMs');
  overheads.push(inserted - finished.command - SPECIFIED_WAITS_MS - cleanup);
  overheadsFromKey.push(inserted - finished.arrived - SPECIFIED_WAITS_MS - cleanup);
  toEvent.push(event - finished.command);
  toEventFromKey.push(event - finished.arrived);
  await waitFor('the widget to hide', async () => (await app.visible()) === false);
}
// CPU ticks (1/100 s) of every thread of the program's processes, by process and thread name.
function ticks(pid) {
  const threads = new Map();
  for (const p of processTree(pid)) {
    let processName;
    try {
      processName = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      for (const t of readdirSync(`/proc/${p}/task`)) {
        const stat = readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        threads.set(`${p}/${t}`, { processName, name, ticks: Number(fields[11]) + Number(fields[12]) });
      }
    } catch {
      // ended meanwhile
    }
  }
  return threads;
}

async function cpuOver(seconds) {
  const before = ticks(app.pid);
  const began = performance.now();
  await sleep(seconds * 1000);
  const after = ticks(app.pid);
  const elapsed = (performance.now() - began) / 1000;
  const share = (n) => (n / elapsed);
  const byProcess = new Map();
  const byThread = new Map();
  for (const [id, t] of after) {
    const used = t.ticks - (before.get(id)?.ticks ?? 0);
    byProcess.set(t.processName, (byProcess.get(t.processName) ?? 0) + used);
    const key = `${t.processName}: ${t.name}`;
    byThread.set(key, (byThread.get(key) ?? 0) + used);
  }
  const total = [...byProcess.values()].reduce((a, b) => a + b, 0);
  const parts = [...byProcess].map(([name, n]) => `${name} ${share(n).toFixed(1)} %`).join(', ');
  const top = [...byThread].filter(([, n]) => n > 0).sort((a, b) => b[1] - a[1]).slice(0, 6)
    .map(([name, n]) => `${name} ${share(n).toFixed(1)} %`).join(', ');
  return `${share(total).toFixed(1)} % of a core (${parts}); busiest threads: ${top}`;
}

await pageReady();
await app.show();
await sleep(2000);
const idleCpu = await cpuOver(CPU_SECONDS);
// The shortcut summons a hidden widget; shown, it would only toggle it.
await app.hide();
await waitFor('the widget to hide', async () => (await app.visible()) === false);
await pageReady();
await shortcut();
await waitState(app, 'listening');
await sleep(1000);
const listeningCpu = await cpuOver(CPU_SECONDS);
await shortcut();
await waitFor('the take to end', async () => (await app.evaluate('return document.body.dataset.state')) !== 'cleaning'
  && (await app.evaluate('return document.body.dataset.state')) !== 'listening', { timeout: 20000 });

keyWatch.kill();
await stopAll();
await desktop.fake.close();

const ms = (v) => `${Math.round(v)} ms`;
const spread = (values) => `p50 ${ms(percentile(values, 50))}, p95 ${ms(percentile(values, 95))}`;
const later = starts.slice(1);
console.log(`takes: ${TAKES} against the fake cloud on loopback; each figure from the xdotool command, `
  + 'then [from the arrival of its Space at the X server\'s clients]');
console.log(`start latency, first take: ${ms(starts[0])} [${ms(startsFromKey[0])}]`);
const p95 = percentile(later, 95);
console.log(`start latency, later takes: ${spread(later)} -> ${latencyStatus(p95, { warn: 300, fail: 500 })} `
  + `[${spread(startsFromKey.slice(1))}] (warn 300, fail 500; target p95 < 150 ms)`);
console.log(`  of which on a renewed page's first take: ${onNewPage.length ? spread(onNewPage) : 'none'} `
  + `(${onNewPage.length} of ${TAKES - 1}; the page is renewed after every few takes)`);
console.log(`finish overhead: ${spread(overheads)} [${spread(overheadsFromKey)}] (target p95 < 30 ms)`);
console.log(`  of which insert_text beyond its 460 ms of waits: ${spread(inserts)}`);
console.log(`  of which the shortcut to the page's finish event: ${spread(toEvent)} [${spread(toEventFromKey)}]`);
console.log(`CPU while listening to silence, ${CPU_SECONDS} s: ${listeningCpu} (target 10 %)`);
console.log(`CPU of the widget shown idle, ${CPU_SECONDS} s: ${idleCpu}`);
