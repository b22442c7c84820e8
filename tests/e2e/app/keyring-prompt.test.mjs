// A locked keyring whose unlock prompt the desktop shows: GNOME Keyring's prompter on the test's
// X server, which holds the keyboard while it is open. Keeping or removing the key asks to unlock
// and the user's answer decides; a lookup never waits for that answer, the page's controls and a
// page renewed meanwhile go on; a prompt left open by the program's end stays the user's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startProbe, stopAll, waitFor } from './lib.mjs';
import { LOCKED, answerPrompt, keyboardGrabbed, promptWindow, startKeyring } from './keyring-lib.mjs';

const ROOT = process.env.VORNELL_E2E_ROOT;
const OLD = 'qb_live_old';
const NEW = 'qb_live_new';

let keyring;
before(async () => {
  keyring = await startKeyring(ROOT, 'prompting-', { services: true });
});
after(stopAll);

async function startWidget() {
  const probe = await startProbe({ env: keyring.env });
  await waitFor('the settings to load', () => probe.evaluate(`return document.getElementById('server').value !== ''`));
  return probe;
}

// Starts a command in the page under `name`; `outcome` gives how it settled within `ms` (a bound
// for the probe's sake, not a measurement), or 'pending'.
const begin = (probe, name, command, args) => probe.evaluate(`
  window.__calls ??= {};
  window.__calls[${JSON.stringify(name)}] = window.__VORNELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
  return null;
`);
const outcome = (probe, name, ms = 0) => probe.evaluate(`
  return await Promise.race([window.__calls[${JSON.stringify(name)}],
    new Promise((resolve) => { setTimeout(resolve, ${ms}, 'pending'); })]);
`);

// Keeps OLD, locks the keyring and sets `key` (empty: removes); returns once the prompt is up.
async function setWhileLocked(probe, key) {
  await begin(probe, 'keep', 'set_api_key', { key: OLD });
  assert.deepEqual(await outcome(probe, 'keep', 15000), { resolved: null });
  await keyring.lock();
  await begin(probe, 'write', 'set_api_key', { key });
  await waitFor('the unlock prompt', promptWindow);
  await waitFor('the prompt to hold the keyboard', keyboardGrabbed);
}

test('keeping or removing the key on a locked keyring asks to unlock it, and the answer decides', async () => {
  const probe = await startWidget();
  const cases = [
    { key: NEW, answer: 'password', settles: { resolved: null }, kept: NEW },
    { key: NEW, answer: 'dismiss', settles: { rejected: LOCKED }, kept: OLD },
    { key: '', answer: 'password', settles: { resolved: null }, kept: null },
    { key: '', answer: 'dismiss', settles: { rejected: LOCKED }, kept: OLD },
  ];
  for (const c of cases) {
    const name = `${c.key ? 'a store' : 'a removal'}, the prompt answered with ${c.answer}`;
    await setWhileLocked(probe, c.key);
    assert.equal(await outcome(probe, 'write'), 'pending', name);
    await answerPrompt[c.answer]();
    assert.deepEqual(await outcome(probe, 'write', 15000), c.settles, name);
    // After a dismissal the item is read once the keyring is unlocked.
    await keyring.unlock();
    assert.equal(await keyring.keptKey(), c.kept, name);
  }
  assert.deepEqual(await probe.quit(), { code: 0, signal: null });
});

// The gear, the close button and Escape, from inside the page: the prompt holds the keyboard
// (and a real Escape would go to it).
async function pageControlsWork(probe, what) {
  const panel = () => probe.evaluate(`return document.getElementById('settings').style.display`);
  const hidden = async () => (await probe.visible()) === false;
  await probe.show();
  await probe.evaluate(`document.getElementById('gear').click(); return null`);
  assert.equal(await panel(), 'block', `${what}: the gear`);
  await probe.evaluate(`document.getElementById('gear').click(); return null`);
  await probe.evaluate(`document.getElementById('close').click(); return null`);
  await waitFor(`${what}: the close button to hide the widget`, hidden, { timeout: 5000 });
  await probe.show();
  await probe.evaluate(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null`);
  await waitFor(`${what}: Escape to hide the widget`, hidden, { timeout: 5000 });
}

test('while nobody answers the prompt, a lookup answers, the page works and a renewed page starts up', async () => {
  const probe = await startWidget();
  await setWhileLocked(probe, NEW);
  await begin(probe, 'lookup', 'get_api_key', {});
  assert.deepEqual(await outcome(probe, 'lookup', 15000), { rejected: LOCKED });
  assert.ok(await promptWindow(), 'the prompt is still open');
  assert.equal(await outcome(probe, 'write'), 'pending');
  await pageControlsWork(probe, 'the page');

  const loads = () => probe.events.filter((e) => e === 'loaded').length;
  const before = loads();
  await probe.evaluate(`setTimeout(() => window.__VORNELL__.invoke('renew_page'), 50); return null`);
  await waitFor('the renewed page', () => loads() > before);
  await waitFor('its start-up', () => probe.evaluate(`return document.getElementById('server').value !== ''`));
  await pageControlsWork(probe, 'the renewed page');

  // The program ends with the prompt open. The prompt stays with the user (GNOME Keyring ends
  // itself when a client dismisses a prompt that is on the screen): answered now, it goes, and
  // the keyring goes on serving, the item as it was.
  assert.ok(await promptWindow(), 'the prompt is still open');
  assert.deepEqual(await probe.stop(), { code: 0, signal: null });
  await answerPrompt.dismiss();
  await waitFor('the prompt to go', async () => !(await promptWindow()) && !(await keyboardGrabbed()));
  assert.ok(keyring.daemon.alive, `the keyring ended:\n${keyring.daemon.stderr}`);
  await keyring.unlock();
  assert.equal(await keyring.keptKey(), OLD);
});
