// The widget page in a real browser: its markup, the five states, the fades between them,
// the entry animation and the close button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startUiServer, launchBrowser, openWidget, setState, settle, VIEWPORT } from './harness.js';

const BRAND = 'rgb(202, 54, 4)';
const MUTE = 'rgb(103, 103, 103)';
const ERROR_RED = 'rgb(185, 28, 28)';
const LISTEN_RED = 'rgb(220, 38, 38)';
const GREY = 'rgb(163, 163, 163)';
const OK = 'rgb(22, 163, 74)';
const NO_PULSE = 'none 0s 1';

const LABELS = {
  idle: 'Ctrl+Shift+Space anywhere',
  listening: 'Listening… click mic to finish',
  cleaning: 'Polishing…',
  inserted: 'Inserted ✓',
  error: 'Error',
};

let server;
let browser;
before(async () => {
  server = await startUiServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withWidget(options, fn) {
  const w = await openWidget(browser, server.url, options);
  try {
    await fn(w.page);
    assert.deepEqual(w.errors, [], 'the page threw');
  } finally {
    await w.close();
  }
}

// What the user sees of the state: status line and mic button. Icon sizes are laid-out widths.
function look(page) {
  return page.evaluate(() => {
    const css = (sel) => getComputedStyle(document.querySelector(sel));
    const icon = (sel) => ({
      opacity: css(sel).opacity,
      width: Math.round(document.querySelector(sel).getBoundingClientRect().width * 10) / 10,
    });
    const mic = css('#mic');
    return {
      state: document.body.dataset.state,
      text: document.getElementById('status').textContent,
      colour: css('#status').color,
      mic: mic.backgroundColor,
      pulse: `${mic.animationName} ${mic.animationDuration} ${mic.animationIterationCount}`,
      micIcon: icon('#mic .mic-icon'),
      check: icon('#mic .check'),
    };
  });
}

const MIC_SHOWN = { micIcon: { opacity: '1', width: 14 }, check: { opacity: '0', width: 7 } };
const CHECK_SHOWN = { micIcon: { opacity: '0', width: 7 }, check: { opacity: '1', width: 14 } };

test('markup reads as idle before any script runs', async () => {
  await withWidget({ javaScriptEnabled: false }, async (page) => {
    const m = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const root = getComputedStyle(document.documentElement);
      const last = document.body.lastElementChild;
      const box = document.body.getBoundingClientRect();
      return {
        mode: document.compatMode,
        charset: document.characterSet,
        state: document.body.dataset.state,
        bodyClass: document.body.className,
        order: [...document.querySelectorAll('[id]')].map((e) => e.id),
        status: $('status').textContent,
        live: $('live').textContent,
        settingsShown: getComputedStyle($('settings')).display !== 'none',
        titles: ['mic', 'gear', 'close'].map((id) => $(id).title),
        buttons: [$('gear').textContent, $('close').textContent],
        title: [document.querySelector('.title').textContent, getComputedStyle(document.querySelector('.title span')).color],
        labels: [...document.querySelectorAll('#settings label')].map((l) => `${l.textContent}>${l.htmlFor}`),
        server: [$('server').type, $('server').placeholder],
        apiKey: [$('apiKey').type, $('apiKey').placeholder],
        hint: document.querySelector('.hint').textContent,
        links: [$('connectLink').getAttribute('href'), $('dashLink').getAttribute('href'), getComputedStyle($('dashLink')).color],
        colours: ['--brand', '--ink', '--mute', '--line', '--ok'].map((p) => root.getPropertyValue(p).trim()),
        script: [last.tagName, last.type, last.getAttribute('src')],
        body: [box.width, box.height, getComputedStyle(document.body).opacity, document.body.getAnimations().length],
      };
    });
    assert.deepEqual(m, {
      mode: 'CSS1Compat',
      charset: 'UTF-8',
      state: 'idle',
      bodyClass: '',
      order: ['mic', 'status', 'gear', 'close', 'live', 'settings', 'controls', 'language', 'pack', 'tone',
        'server', 'apiKey', 'connectLink', 'dashLink'],
      status: LABELS.idle,
      live: '',
      settingsShown: false,
      titles: ['Start / stop', 'Settings', 'Hide'],
      buttons: ['⚙', '×'],
      title: ['Quillbrae', BRAND],
      labels: ['Server>server', 'API key>apiKey'],
      server: ['text', 'http://localhost:3000'],
      apiKey: ['password', 'qb_live_…'],
      hint: 'New here? Get your key → · Dashboard',
      links: ['#', '#', BRAND],
      colours: ['#CA3604', '#1B1B1B', '#676767', '#E7ECF2', '#16a34a'],
      script: ['SCRIPT', 'module', 'widget.js'],
      body: [VIEWPORT.width, VIEWPORT.height, '1', 0],
    });
  });
});

test('the settings panel shows once its inline display is block', async () => {
  await withWidget({}, async (page) => {
    const display = await page.evaluate(() => {
      const s = document.getElementById('settings');
      s.style.display = 'block';
      return getComputedStyle(s).display;
    });
    assert.equal(display, 'block');
  });
});

test('mic icons are drawn in their 24-unit squares', async () => {
  await withWidget({}, async (page) => {
    // [x, y, inside]: points of the microphone's parts and of the gaps between them.
    const micPoints = [
      [12, 4, true], [12, 13, true], [9.5, 8, true], [12, 2.5, false], [8.5, 8, false], // capsule
      [12, 15, false], [12, 17, true], [6, 11, true], [18, 11, true], [6, 10, false], [4.5, 11, false], // holder
      [12, 19, true], [10, 19, false], [14, 19, false], // stem
      [9.5, 21, true], [14.5, 21, true], [8.5, 21, false], [12, 22.5, false], // foot
    ];
    // [x, y, on the stroke]: the corners of the check mark, points on its legs, and points off it.
    const checkPoints = [[4, 12.5, true], [9.5, 18, true], [20, 6, true], [6.75, 15.25, true], [15, 11.7, true],
      [12, 12, false], [9.5, 14, false], [20, 12, false]];
    const r = await page.evaluate(({ micPoints, checkPoints }) => {
      const hit = (sel, test, pts) => pts.map(([x, y]) => [...document.querySelectorAll(`${sel} path`)]
        .some((p) => p[test](new DOMPoint(x, y))));
      const style = (sel) => getComputedStyle(document.querySelector(`${sel} path`));
      const svg = (sel) => document.querySelector(sel).viewBox.baseVal;
      return {
        mic: hit('.mic-icon', 'isPointInFill', micPoints),
        check: hit('.check', 'isPointInStroke', checkPoints),
        paint: [style('.mic-icon').fill, style('.check').fill, style('.check').stroke, style('.check').strokeWidth,
          style('.check').strokeLinecap, style('.check').strokeLinejoin],
        boxes: ['.mic-icon', '.check'].map((s) => [svg(s).width, svg(s).height]),
      };
    }, { micPoints, checkPoints });
    assert.deepEqual(r.mic, micPoints.map((p) => p[2]));
    assert.deepEqual(r.check, checkPoints.map((p) => p[2]));
    assert.deepEqual(r.paint, ['rgb(255, 255, 255)', 'none', 'rgb(255, 255, 255)', '3px', 'round', 'round']);
    assert.deepEqual(r.boxes, [[24, 24], [24, 24]]);
  });
});

test('each state shows its label and its mic button', async () => {
  // Run in this order so that leaving "inserted" and leaving "error" are covered too.
  const cases = [
    ['idle', MUTE, BRAND, NO_PULSE, MIC_SHOWN],
    ['listening', MUTE, LISTEN_RED, 'pulse 1.4s infinite', MIC_SHOWN],
    ['cleaning', MUTE, GREY, NO_PULSE, MIC_SHOWN],
    ['inserted', MUTE, OK, NO_PULSE, CHECK_SHOWN],
    ['error', ERROR_RED, BRAND, NO_PULSE, MIC_SHOWN],
    ['listening', MUTE, LISTEN_RED, 'pulse 1.4s infinite', MIC_SHOWN],
    ['inserted', MUTE, OK, NO_PULSE, CHECK_SHOWN],
    ['idle', MUTE, BRAND, NO_PULSE, MIC_SHOWN],
  ];
  await withWidget({}, async (page) => {
    for (const [state, colour, mic, pulse, icons] of cases) {
      await setState(page, state);
      await settle(page);
      assert.deepEqual(await look(page), { state, text: LABELS[state], colour, mic, pulse, ...icons }, state);
    }
  });
});

// The CSS "ease" curve, cubic-bezier(.25, .1, .25, 1), at progress x.
function ease(x) {
  const bez = (p1, p2, t) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t ** 2 * p2 + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i += 1) {
    const mid = (lo + hi) / 2;
    if (bez(0.25, 0.25, mid) < x) lo = mid;
    else hi = mid;
  }
  return bez(0.1, 1, (lo + hi) / 2);
}

test('the listening ring grows to 7 px and fades on the ease curve, then returns, at 30 steps a second', async () => {
  // The ring at time t of the 1.4 s cycle: what the curve gives at t, or at most 1/30 s earlier.
  const ring = (t) => {
    const grow = t < 0.7 ? ease(t / 0.7) : 1 - ease((t - 0.7) / 0.7);
    return { spread: 7 * grow, alpha: 0.4 * (1 - grow) };
  };
  await withWidget({}, async (page) => {
    await setState(page, 'listening');
    // 0.21 and 0.225 lie in one step (0.2 to 0.233 s), so they show the same ring.
    const times = [0, 0.05, 0.2, 0.21, 0.225, 0.35, 0.5, 0.69, 0.7, 0.75, 0.9, 1.05, 1.2, 1.39];
    const seen = await page.evaluate((at) => {
      const mic = document.getElementById('mic');
      const pulse = mic.getAnimations().find((a) => a.animationName === 'pulse');
      pulse.pause();
      return at.map((t) => {
        pulse.currentTime = t * 1000;
        const m = getComputedStyle(mic).boxShadow.match(/^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\) 0px 0px 0px ([\d.]+)px$/);
        return m && { rgb: m.slice(1, 4).join(), alpha: Number(m[4] ?? 1), spread: Number(m[5]) };
      });
    }, times);
    assert.deepEqual(seen[times.indexOf(0.21)], seen[times.indexOf(0.225)], 'the ring is held within a step');
    times.forEach((t, i) => {
      const got = seen[i];
      assert.ok(got, `t ${t}: a ring`);
      // A clear ring has no colour to speak of.
      if (got.alpha > 0) assert.equal(got.rgb, '220,38,38', `t ${t}`);
      const [now, before] = [ring(t), ring(Math.max(0, t - 1 / 30))];
      for (const key of ['spread', 'alpha']) {
        const [lo, hi] = [Math.min(now[key], before[key]) - 0.01, Math.max(now[key], before[key]) + 0.01];
        assert.ok(got[key] >= lo && got[key] <= hi, `t ${t}: ${key} ${got[key]} outside ${lo}..${hi}`);
      }
    });
  });
});

test('a message replaces the label in every state; a missing or empty one does not', async () => {
  const cases = [
    ['idle', 'Connected ✓', MUTE, BRAND],
    ['listening', 'Hello', MUTE, LISTEN_RED],
    ['cleaning', 'Connecting…', MUTE, GREY],
    ['inserted', 'Done', MUTE, OK],
    ['error', 'Transcribe connection failed', ERROR_RED, BRAND],
    ['error', '', ERROR_RED, BRAND],
    ['error', undefined, ERROR_RED, BRAND],
    ['idle', '', MUTE, BRAND],
    ['listening', '', MUTE, LISTEN_RED],
    ['cleaning', '', MUTE, GREY],
    ['inserted', '', MUTE, OK],
  ];
  await withWidget({}, async (page) => {
    await page.evaluate(() => { document.getElementById('live').textContent = 'the words so far'; });
    for (const [state, message, colour, mic] of cases) {
      await setState(page, state, message);
      await settle(page);
      const l = await look(page);
      assert.deepEqual([l.state, l.text, l.colour, l.mic], [state, message || LABELS[state], colour, mic],
        `${state} ${JSON.stringify(message)}`);
    }
    const classes = await page.evaluate(() => document.getElementById('status').className);
    assert.equal(classes, '', 'a state after "error" keeps the err class');
    assert.equal(await page.textContent('#live'), 'the words so far', 'setState touched the live text');
  });
});

test('state changes fade instead of jumping', async () => {
  // [from, to, element, property, duration ms, value at the start, value at the end]
  const cases = [
    ['error', 'idle', '#status', 'color', 150, ERROR_RED, MUTE],
    ['idle', 'error', '#status', 'color', 150, MUTE, ERROR_RED],
    ['cleaning', 'idle', '#mic', 'background-color', 180, GREY, BRAND],
    ['idle', 'inserted', '#mic .check', 'opacity', 120, '0', '1'],
    ['idle', 'inserted', '#mic .check', 'transform', 120, 'matrix(0.5, 0, 0, 0.5, 0, 0)', 'matrix(1, 0, 0, 1, 0, 0)'],
    ['inserted', 'idle', '#mic .mic-icon', 'opacity', 120, '0', '1'],
    ['inserted', 'idle', '#mic .mic-icon', 'transform', 120, 'matrix(0.5, 0, 0, 0.5, 0, 0)', 'matrix(1, 0, 0, 1, 0, 0)'],
  ];
  const numbers = (s) => (s.match(/-?[\d.]+/g) ?? []).map(Number);
  await withWidget({}, async (page) => {
    for (const [from, to, sel, prop, duration, start, end] of cases) {
      const name = `${sel} ${prop} ${from}→${to}`;
      await setState(page, from);
      await settle(page);
      await setState(page, to);
      // Halfway through its own timeline, paused, the value lies between the two ends.
      const t = await page.evaluate(({ sel, prop }) => {
        const el = document.querySelector(sel);
        const tr = el.getAnimations().find((a) => a.transitionProperty === prop);
        if (!tr) return null;
        const duration = tr.effect.getTiming().duration;
        tr.pause();
        tr.currentTime = duration / 2;
        const mid = getComputedStyle(el).getPropertyValue(prop);
        tr.finish();
        return { duration, mid };
      }, { sel, prop });
      assert.ok(t, `${name}: no transition ran`);
      assert.equal(t.duration, duration, name);
      const [a, b, m] = [numbers(start), numbers(end), numbers(t.mid)];
      assert.equal(m.length, a.length, `${name}: mid value ${t.mid}`);
      assert.ok(m.every((v, i) => v >= Math.min(a[i], b[i]) && v <= Math.max(a[i], b[i])), `${name}: ${t.mid}`);
      assert.ok(m.some((v, i) => v !== a[i] && v !== b[i]), `${name}: ${t.mid} is an end value`);
    }
  });
});

test('a long message stays on one line with an ellipsis; gear and close stay in view', async () => {
  const LONG = 'Cleanup failed: the service answered with an error that is far too long for this status line';
  await withWidget({}, async (page) => {
    const lineHeight = await page.evaluate(() => document.getElementById('status').getBoundingClientRect().height);
    for (const state of ['error', 'idle']) {
      await setState(page, state, LONG);
      await settle(page);
      const r = await page.evaluate(() => {
        const s = document.getElementById('status');
        const st = getComputedStyle(s);
        const header = document.querySelector('header');
        const inView = (id) => {
          const b = document.getElementById(id).getBoundingClientRect();
          const topmost = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
          return b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight && topmost?.id === id;
        };
        return {
          css: [st.whiteSpace, st.textOverflow, st.overflowX],
          clipped: s.scrollWidth > s.clientWidth,
          height: s.getBoundingClientRect().height,
          headerFits: header.scrollWidth <= header.clientWidth,
          gear: inView('gear'),
          close: inView('close'),
          viewport: [innerWidth, innerHeight],
        };
      });
      assert.deepEqual(r, {
        css: ['nowrap', 'ellipsis', 'hidden'],
        clipped: true,
        height: lineHeight,
        headerFits: true,
        gear: true,
        close: true,
        viewport: [VIEWPORT.width, VIEWPORT.height],
      }, state);
    }
  });
});

test('the entry animation plays each time enter is added anew, and not again while it stays', async () => {
  await withWidget({}, async (page) => {
    const run = (step) => page.evaluate(async (step) => {
      const body = document.body;
      window.__starts ??= 0;
      if (!window.__counting) {
        window.__counting = true;
        body.addEventListener('animationstart', (e) => { if (e.animationName === 'riseIn') window.__starts++; });
      }
      if (step === 'replay') {
        body.classList.remove('enter');
        void body.getBoundingClientRect().width;
      }
      body.classList.add('enter');
      const rise = body.getAnimations().find((a) => a.animationName === 'riseIn');
      const seen = rise ? { duration: rise.effect.getTiming().duration, from: rise.effect.getKeyframes()[0].opacity } : null;
      if (rise) await rise.finished;
      // Give a start that should not happen two frames to show up.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { seen, starts: window.__starts, opacity: getComputedStyle(body).opacity };
    }, step);
    assert.deepEqual(await run('add'), { seen: { duration: 160, from: '0' }, starts: 1, opacity: '1' });
    assert.deepEqual(await run('add'), { seen: null, starts: 1, opacity: '1' }, 'enter added twice played again');
    assert.deepEqual(await run('replay'), { seen: { duration: 160, from: '0' }, starts: 2, opacity: '1' });
  });
});

test('the close button asks the host to hide and changes nothing else', async () => {
  // The host resolves hide_widget with null; a failure it might report must not escape either.
  for (const reject of [null, 'window is gone']) {
    await withWidget({ reject }, async (page) => {
      await setState(page, 'listening');
      await settle(page);
      await page.evaluate(() => { document.getElementById('live').textContent = 'still recording'; });
      const before = await look(page);
      // Only what the click asks for; the load has asked the host for the API key.
      await page.evaluate(() => { window.__fakeHost.calls.length = 0; });
      await page.click('#close');
      await page.waitForFunction(() => window.__fakeHost.calls.length > 0);
      // Let a rejection that nobody handles reach the page's unhandledrejection listener.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      const host = await page.evaluate(() => window.__fakeHost);
      assert.deepEqual(host, { calls: [['hide_widget']], unhandled: [] }, `reject=${reject}`);
      assert.deepEqual(await look(page), before);
      assert.equal(await page.textContent('#live'), 'still recording');
    });
  }
});
