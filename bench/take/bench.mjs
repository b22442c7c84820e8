// The take's own costs on the real program against the fake cloud on loopback, over TAKES takes
// (30): the start latency from the shortcut press to the listening state, and the finish
// overhead: the time from the finishing shortcut to the insert's return, less the specified
// waits (end-of-stream 700, insert 160 + 4 key events × 20 + 220 ms) and the fake clean-up's
// own time. Summarised with the page's own percentile and latencyStatus. Figures only.
// Run through bench/take.sh.
import { percentile, latencyStatus } from '../../ui/dictation-core.js';
import { stopAll, waitFor } from '../../tests/e2e/app/lib.mjs';
import { focusTarget, sentence, shortcut, speak, startTakeDesktop } from '../../tests/e2e/app/take-lib.mjs';

const TAKES = Number(process.env.TAKES ?? 30);
const SPECIFIED_WAITS_MS = 700 + 160 + 80 + 220;
const WORDS = ['echo', 'hotel'];
const TIMING = { leadMs: 100, toneMs: 250, gapMs: 250, tailMs: 200 };

const desktop = await startTakeDesktop();
const { app, target } = desktop;
await app.evaluate(`
  window.__states = [];
  new MutationObserver(() => window.__states.push([document.body.dataset.state, Date.now()]))
    .observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
  return null;
`);
const stateAfter = (state, since) => waitFor(`state ${state}`, () => app.evaluate(`
  return window.__states.find(([s, t]) => s === ${JSON.stringify(state)} && t >= ${since})?.[1] ?? null;
`), { interval: 10, timeout: 20000 });

const starts = [];
const overheads = [];
for (let n = 0; n < TAKES; n += 1) {
  await focusTarget(target);
  await app.evaluate('performance.clearResourceTimings(); return null;');
  const pressed = Date.now();
  await shortcut();
  starts.push((await stateAfter('listening', pressed)) - pressed);
  await speak(sentence(WORDS, TIMING));
  const finished = Date.now();
  await shortcut();
  const inserted = await stateAfter('inserted', finished);
  const cleanup = await app.evaluate(`
    return performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/v1/cleanup'))
      .map((e) => e.duration).at(-1) ?? 0;
  `);
  overheads.push(inserted - finished - SPECIFIED_WAITS_MS - cleanup);
  await waitFor('the widget to hide', async () => (await app.visible()) === false);
}
await stopAll();
await desktop.fake.close();

const ms = (v) => `${Math.round(v)} ms`;
const later = starts.slice(1);
console.log(`takes: ${TAKES} against the fake cloud on loopback`);
console.log(`start latency, first take: ${ms(starts[0])}`);
const p95 = percentile(later, 95);
console.log(`start latency, later takes: p50 ${ms(percentile(later, 50))}, p95 ${ms(p95)} -> ${latencyStatus(p95, { warn: 300, fail: 500 })} (warn 300, fail 500; target p95 < 150 ms)`);
console.log(`finish overhead: p50 ${ms(percentile(overheads, 50))}, p95 ${ms(percentile(overheads, 95))} (target p95 < 30 ms)`);
