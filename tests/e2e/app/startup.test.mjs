// How start-up fails: each failure ends the process with 101 and a report on standard error.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { executable, startProbe, startProgram, stopAll, unusedDisplay } from './lib.mjs';

after(stopAll);

const FAILURES = [
  {
    name: 'no reachable X display: building the application fails',
    env: () => ({ DISPLAY: unusedDisplay() }),
    report: /error while running Vornell/,
  },
  {
    // Another client holds the grab: here a running Vornell, whose setup has finished.
    name: 'Control+Shift+Space is taken: the setup hook fails',
    before: async () => startProbe(),
    report: /Failed to setup app: error encountered during setup hook: /,
  },
];

for (const { name, env, before, report, skip } of FAILURES) {
  test(`start-up failure, ${name}`, { skip }, async () => {
    const holder = before ? await before() : undefined;
    const vornell = startProgram(executable('VORNELL_BIN'), { env: env ? env() : {} });
    const { code, signal } = await vornell.exit();
    assert.deepEqual({ code, signal }, { code: 101, signal: null }, vornell.stderr);
    assert.match(vornell.stderr, report);
    if (holder) {
      // The failure is the second program's alone.
      assert.equal(await holder.visible(), false);
      await holder.quit();
    }
  });
}
