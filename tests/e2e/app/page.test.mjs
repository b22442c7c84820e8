// The widget's page as the real web view gets it: loaded from the files embedded in the program,
// each file with its own bytes and content type, in a secure context, with the host's IPC object.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { UI_DIR, startProbe, stopAll } from './lib.mjs';

let probe;
before(async () => {
  probe = await startProbe();
});
after(stopAll);

test('the page loads with its markup, its modules and the IPC object', async () => {
  const page = await probe.evaluate(`
    return {
      title: document.title,
      state: document.body.dataset.state,
      status: document.querySelector('#status')?.textContent,
      buttons: ['mic', 'gear', 'close'].filter((id) => document.getElementById(id)),
      secure: window.isSecureContext,
      invoke: typeof window.__VORNELL__?.invoke,
    };
  `);
  assert.deepEqual(page, {
    title: 'Vornell',
    state: 'idle',
    status: 'Ctrl+Shift+Space anywhere',
    buttons: ['mic', 'gear', 'close'],
    secure: true,
    invoke: 'function',
  });

  // The page's module ran as a module: importing it again gives the same, already evaluated
  // instance with its exports.
  const exports = await probe.evaluate(`return Object.keys(await import('./widget.js')).sort()`);
  assert.ok(exports.includes('setState'), `widget.js exports [${exports}]`);

  // The worklet module is accepted by the audio worklet, which takes JavaScript only.
  const worklet = await probe.evaluate(`
    const context = new AudioContext({ sampleRate: 48000 });
    try {
      await context.audioWorklet.addModule('pcm-worklet.js');
      return 'added';
    } catch (error) {
      return String(error);
    } finally {
      await context.close();
    }
  `);
  assert.equal(worklet, 'added');
});

test('an IPC call goes to the program and back', async () => {
  const calls = await probe.evaluate(`
    const settle = (promise) => promise.then(
      (value) => ({ resolved: value }),
      (error) => ({ rejected: typeof error }));
    return {
      hide: await settle(window.__VORNELL__.invoke('hide_widget')),
      unknown: await settle(window.__VORNELL__.invoke('no_such_command', {})),
    };
  `);
  assert.deepEqual(calls, { hide: { resolved: null }, unknown: { rejected: 'string' } });
});

const fileBytes = (name) => readFileSync(path.join(UI_DIR, name)).toString('base64');

// path fetched by the page -> the file whose bytes come back, and the content type they come with
const SERVED = [
  ['/', 'index.html', 'text/html'],
  ['/index.html', 'index.html', 'text/html'],
  ['/widget.js', 'widget.js', 'text/javascript'],
  ['/eventstream.js', 'eventstream.js', 'text/javascript'],
  ['/pcm-worklet.js', 'pcm-worklet.js', 'text/javascript'],
  ['/dictation-core.js', 'dictation-core.js', 'text/javascript'],
  ['/widget.js?v=2#top', 'widget.js', 'text/javascript'], // query and fragment are not the path
  ['/no-such-page', 'index.html', 'text/html'], // anything unknown is the page
  ['/no/such/dir/', 'index.html', 'text/html'],
];

test('every embedded file is served with its own bytes and type, without a policy', async (t) => {
  const responses = await probe.evaluate(`
    const paths = ${JSON.stringify(SERVED.map(([p]) => p))};
    const base64 = (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      }
      return btoa(text);
    };
    const out = {};
    for (const p of paths) {
      const response = await fetch(new URL(p, location.href));
      out[p] = {
        status: response.status,
        type: response.headers.get('content-type'),
        allowOrigin: response.headers.get('access-control-allow-origin'),
        policy: response.headers.get('content-security-policy'),
        bytes: base64(new Uint8Array(await response.arrayBuffer())),
      };
    }
    return out;
  `);
  for (const [requested, file, type] of SERVED) {
    await t.test(requested, () => {
      const response = responses[requested];
      assert.equal(response.status, 200);
      assert.equal(response.type?.split(';')[0].trim().toLowerCase(), type);
      assert.ok(response.allowOrigin, 'Access-Control-Allow-Origin is present');
      assert.equal(response.policy, null, 'no Content-Security-Policy header');
      assert.ok(response.bytes === fileBytes(file), `the bytes of ui/${file}`);
    });
  }
});
