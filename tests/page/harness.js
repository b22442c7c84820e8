// Shared set-up of the page tests: the ui/ folder served over loopback, Debian's Chromium
// driven by Playwright, and a fake of the host's IPC object that records every call.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));

// The host serves each file with the type of its extension; module scripts need a JavaScript type.
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export const VIEWPORT = { width: 320, height: 206 };

export async function startUiServer() {
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    const rel = pathname === '/' ? 'index.html' : decodeURIComponent(pathname).replace(/^\/+/, '');
    const file = path.resolve(UI_DIR, rel);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI_DIR) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Installed before the page's scripts run, as the host does. `reject` makes every call fail
// with that plain string, the way the host reports a failing command. `answers` sets, per
// command name, { resolve: VALUE } or { reject: TEXT }, answered `delayMs` later when given, or
// with `held` only once the test calls window.__fakeHost.release(name) (tests may change
// window.__fakeHost.answers later); a command without an answer resolves null, as `hide_widget`
// does. `storage` seeds the page's local storage (item name to text) before the page loads.
// `renew_page` answered { renew: true } does what the host does: it answers true and loads the
// page again in the same browsing context, where the calls and answers so far carry on, behind a
// ['(renewed)'] entry in the calls, and `__fakeHost.renewed` is true.
function installFakeHost({ reject, answers, storage }) {
  const RENEWAL = 'fake-host-renewal';
  const before = JSON.parse(sessionStorage.getItem(RENEWAL) ?? 'null');
  sessionStorage.removeItem(RENEWAL);
  const calls = before ? [...before.calls, ['(renewed)']] : [];
  if (before) answers = before.answers;
  const unhandled = [];
  window.addEventListener('unhandledrejection', (e) => unhandled.push(String(e.reason)));
  // Init scripts run again on every reload; seeding only the first load lets a test reload the
  // page to see what it stored.
  if (storage && !sessionStorage.getItem('fake-host-seeded')) {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    sessionStorage.setItem('fake-host-seeded', '1');
  }
  const held = [];
  const release = (name) => {
    for (const call of held.filter((h) => h.name === name)) {
      held.splice(held.indexOf(call), 1);
      call.go();
    }
  };
  window.__fakeHost = { calls, unhandled };
  // Not enumerable, so that a test reading back the whole record sees only what the page did.
  Object.defineProperty(window.__fakeHost, 'answers', { value: answers ?? {}, writable: true });
  Object.defineProperty(window.__fakeHost, 'renewed', { value: before !== null });
  Object.defineProperty(window.__fakeHost, 'release', { value: release });
  window.__VORNELL__ = {
    invoke(...args) {
      calls.push(args);
      if (reject != null) return Promise.reject(reject);
      const answer = window.__fakeHost.answers[args[0]];
      if (answer?.renew) {
        sessionStorage.setItem(RENEWAL, JSON.stringify({ calls, answers: window.__fakeHost.answers }));
        setTimeout(() => location.reload(), 0);
        return Promise.resolve(true);
      }
      const settle = () => {
        if (answer && 'reject' in answer) return Promise.reject(answer.reject);
        return Promise.resolve(answer && 'resolve' in answer ? answer.resolve : null);
      };
      if (answer?.held) return new Promise((go) => { held.push({ name: args[0], go }); }).then(settle);
      if (!answer?.delayMs) return settle();
      return new Promise((resolve) => { setTimeout(resolve, answer.delayMs); }).then(settle);
    },
  };
}

// Opens the widget page in a fresh 320x206 context and waits until widget.js has run (with
// `started` false, only until it has made its first host call: its start-up may be waiting for a
// held answer). `initScripts` are functions run before the page's scripts, after the fake host is
// installed.
export async function openWidget(browser, url, { reject = null, answers = null, storage = null,
  javaScriptEnabled = true, initScripts = [], started = true } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, javaScriptEnabled });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installFakeHost, { reject, answers, storage });
  for (const script of initScripts) await page.addInitScript(script);
  await page.goto(url);
  if (javaScriptEnabled && started) await page.evaluate(() => import('./widget.js'));
  else if (javaScriptEnabled) await page.waitForFunction(() => window.__fakeHost.calls.length > 0);
  return { page, errors, close: () => context.close() };
}

// Drives the page's own setState (a dynamic import yields the module instance the page runs).
export function setState(page, ...args) {
  return page.evaluate((a) => import('./widget.js').then((m) => m.setState(...a)), args);
}

// Waits for the running CSS transitions to end (a cancelled one counts as ended); infinite
// animations such as the pulse are left alone.
export function settle(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
}
