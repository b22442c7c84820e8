// The measuring half of bench/insertion.sh: the real program (vornell_probe) pastes into the
// paste target; each call is timed inside the page, from `invoke` to its settling.
import { Probe, executable, startProbe, stopAll } from '../../tests/e2e/app/lib.mjs';

const CALLS = Number(process.argv[2] ?? 30);
const DESIGNED_WAITS_MS = 160 + 4 * 20 + 220;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

try {
  const app = await startProbe();
  const target = new Probe(executable('VORNELL_PASTE_TARGET'));
  await target.waitEvent('ready');
  await app.show();
  await target.command('set ""');
  if (!(await target.command('focus'))) throw new Error('the paste target did not get the focus');

  const overheads = [];
  let expected = '';
  for (let i = 0; i < CALLS; i += 1) {
    const text = `call ${i}; `;
    const ms = await app.evaluate(`
      const start = performance.now();
      await window.__VORNELL__.invoke('insert_text', { text: ${JSON.stringify(text)} });
      return performance.now() - start;
    `);
    overheads.push(ms - DESIGNED_WAITS_MS);
    expected += text;
  }
  const arrived = (await target.command('text')) === expected;

  // For scale: the bridge's own round trip, with a command that does next to nothing.
  const bridge = [];
  for (let i = 0; i < CALLS; i += 1) {
    bridge.push(await app.evaluate(`
      const start = performance.now();
      await window.__VORNELL__.invoke('hide_widget');
      return performance.now() - start;
    `));
  }
  bridge.sort((a, b) => a - b);
  const sorted = [...overheads].sort((a, b) => a - b);
  const f = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`insert_text overhead beyond its ${DESIGNED_WAITS_MS} ms of designed waits, ${CALLS} calls:`);
  console.log(`  median ${f(percentile(sorted, 50))}, p95 ${f(percentile(sorted, 95))}, ` +
    `min ${f(sorted[0])}, max ${f(sorted[sorted.length - 1])}`);
  console.log(`  every paste arrived in the target: ${arrived ? 'yes' : 'no'}`);
  console.log(`  for scale, the IPC round trip of hide_widget: median ${f(percentile(bridge, 50))}, ` +
    `p95 ${f(percentile(bridge, 95))}`);
} finally {
  await stopAll();
}
