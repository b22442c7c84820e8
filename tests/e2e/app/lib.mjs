// Helpers for the end-to-end scenarios of the real program: start `vornell` or `vornell_probe`,
// find its window among the X server's windows, read the window's properties as the X server
// holds them, click with the real pointer, read the clipboard. Every process started here is
// remembered and ended by `stopAll()` (register it with node:test's `after`) and, as a last
// resort, when the test process exits.
//
// The scenarios run inside tests/e2e/env/with-desktop.sh, which provides DISPLAY and the rest.

import { spawn, execFile } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const execFileAsync = promisify(execFile);

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const UI_DIR = path.join(REPO, 'ui');

// The built executables, handed in by the ctest registration.
export function executable(variable) {
  const file = process.env[variable];
  if (!file) throw new Error(`${variable} is not set: run the scenarios through ctest (e2e_app)`);
  return file;
}

// The widget window as the program configures it.
export const WIDGET = { title: 'Vornell', width: 320, height: 206 };

// ---------------------------------------------------------------------------------------------
// Waiting

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something other than undefined/false; returns that value.
export async function waitFor(what, probe, { timeout = 15000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

// ---------------------------------------------------------------------------------------------
// Processes

// The web processes that `pid` started (the network process is not one of them).
export function webProcessesOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(parent) === pid && state !== 'Z' && name.startsWith('WebKitWebProces')) found.push(Number(entry));
  }
  return found;
}


const running = new Set();

process.on('exit', () => {
  for (const program of running) program.child.kill('SIGKILL');
});

export class Program {
  constructor(file, { args = [], env = {} } = {}) {
    this.file = file;
    this.stderr = '';
    this.stdoutLines = [];
    this.child = spawn(file, args, {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    running.add(this);
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    // A program that has ended no longer reads; writing to it must not end the test process.
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {
        running.delete(this);
        resolve({ code: null, signal: null, error });
      });
      this.child.on('close', (code, signal) => {
        running.delete(this);
        resolve({ code, signal });
      });
    });
    this.lines = createInterface({ input: this.child.stdout });
    this.lines.on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    this.stdoutLines.push(line);
  }

  get alive() {
    return running.has(this);
  }

  // Ends the program (TERM, then KILL after a grace period) and returns how it ended.
  async stop({ grace = 3000 } = {}) {
    if (this.alive) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), grace);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }

  // How the program ended on its own, within `timeout`.
  async exit({ timeout = 20000 } = {}) {
    let timer;
    const timedOut = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${path.basename(this.file)} did not end within ${timeout} ms; stderr:\n${this.stderr}`)),
        timeout,
      );
    });
    try {
      return await Promise.race([this.exited, timedOut]);
    } finally {
      clearTimeout(timer);
    }
  }
}

export function startProgram(file, options) {
  return new Program(file, options);
}

export async function stopAll() {
  await Promise.all([...running].map((program) => program.stop()));
}

// The probe: the real program with a control channel on its standard input. Each command line
// gets one reply line {"ok":true,"result":…} or {"ok":false,"error":"…"}, in order; lines with an
// "event" field ({"event":"ready"}, {"event":"loaded"}) come in between.
export class Probe extends Program {
  constructor(file = executable('VORNELL_PROBE'), options) {
    super(file, options);
    this.events = [];
    this.eventWaiters = [];
    this.pending = [];
    this.queue = Promise.resolve();
    this.exited.then(() => {
      for (const { reject } of this.pending.splice(0)) {
        reject(new Error(`the probe ended before it replied; stderr:\n${this.stderr}`));
      }
      for (const { reject } of this.eventWaiters.splice(0)) {
        reject(new Error(`the probe ended; stderr:\n${this.stderr}`));
      }
    });
  }

  onLine(line) {
    super.onLine(line);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // not ours
    }
    if (message && typeof message.event === 'string') {
      this.events.push(message.event);
      for (const waiter of this.eventWaiters.filter((w) => w.name === message.event)) {
        this.eventWaiters.splice(this.eventWaiters.indexOf(waiter), 1);
        waiter.resolve(message);
      }
      return;
    }
    const next = this.pending.shift();
    if (next) next.resolve(message);
  }

  waitEvent(name, { timeout = 30000 } = {}) {
    if (this.events.includes(name)) return Promise.resolve({ event: name });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const at = this.eventWaiters.indexOf(waiter);
        if (at >= 0) this.eventWaiters.splice(at, 1);
        reject(new Error(`no {"event":"${name}"} within ${timeout} ms; stderr:\n${this.stderr}`));
      }, timeout);
      const settle = (fn) => (value) => {
        clearTimeout(timer);
        fn(value);
      };
      const waiter = { name, resolve: settle(resolve), reject: settle(reject) };
      this.eventWaiters.push(waiter);
    });
  }

  // Sends one command line and returns its reply's result; a failed command throws its error.
  command(line, { timeout = 20000 } = {}) {
    if (line.includes('\n')) throw new Error('a probe command is one line');
    const run = () =>
      new Promise((resolve, reject) => {
        if (!this.alive) {
          reject(new Error(`the probe has ended; stderr:\n${this.stderr}`));
          return;
        }
        // A reply that comes after the timeout still takes its place in the queue of replies.
        const timer = setTimeout(() => reject(new Error(`no reply to "${line.slice(0, 80)}"`)), timeout);
        this.pending.push({
          resolve: (message) => {
            clearTimeout(timer);
            if (message && message.ok) resolve(message.result);
            else reject(new Error(message?.error ?? `malformed reply to "${line.slice(0, 80)}"`));
          },
          reject: (error) => {
            clearTimeout(timer);
            reject(error);
          },
        });
        this.child.stdin.write(`${line}\n`);
      });
    // One command at a time keeps replies and commands paired.
    const reply = this.queue.then(run, run);
    this.queue = reply.catch(() => {});
    return reply;
  }

  show() { return this.command('show'); }
  hide() { return this.command('hide'); }
  visible() { return this.command('visible'); }
  geometry() { return this.command('geometry'); }

  // Runs `body` as the body of an async function in the page and returns its JSON result.
  // The body may span lines: it travels as one string literal.
  evaluate(body) {
    const line = `return await (new (Object.getPrototypeOf(async function () {}).constructor)(${JSON.stringify(body)}))();`;
    return this.command(`eval ${line.replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029')}`);
  }

  async quit() {
    await this.command('quit');
    return this.exit();
  }
}

export async function startProbe(options) {
  const probe = new Probe(undefined, options);
  await probe.waitEvent('ready');
  await probe.waitEvent('loaded');
  return probe;
}

// Records, in the probe's page, every "quillbrae:summon" and "quillbrae:finish" from now on;
// `pageGestures` gives them in order, as 'summon' and 'finish'.
export async function recordPageGestures(probe) {
  await probe.evaluate(`
    window.__gestures = [];
    if (!window.__recordingGestures) {
      window.__recordingGestures = true;
      for (const name of ['quillbrae:summon', 'quillbrae:finish']) {
        window.addEventListener(name, () => window.__gestures.push(name.slice('quillbrae:'.length)));
      }
    }
  `);
}
export const pageGestures = (probe) => probe.evaluate('return window.__gestures');

// Waits until the page has seen `count` gestures, then a little longer for any that should not
// come (a release taken for a press, a tap taken from a shortcut, would arrive right behind
// them); returns what it saw.
export async function gesturesAfter(probe, count) {
  await waitFor(`${count} page events`, async () => (await pageGestures(probe)).length >= count);
  await sleep(300);
  return pageGestures(probe);
}

// A status-notifier host of the tests' own (status_notifier_host.py), as a desktop panel: it
// owns the watcher name, so tray items register with it. It speaks the probe's line protocol:
// events in between, one reply per command.
export class TrayHost extends Probe {
  constructor() {
    super('/usr/bin/python3', { args: [path.join(REPO, 'tests/e2e/app/status_notifier_host.py')] });
    this.registrations = [];
  }

  onLine(line) {
    try {
      const message = JSON.parse(line);
      if (message?.event === 'registered') this.registrations.push(message);
    } catch {
      // not a message
    }
    super.onLine(line);
  }

  send(command) { return this.command(JSON.stringify(command)); }

  registrationOf(pid) {
    return waitFor(`the tray item of pid ${pid}`, () => this.registrations.find((r) => r.pid === pid));
  }
}

// Ends with the test that started it, so that the next test can own the watcher name.
export async function startTrayHost(t) {
  const host = new TrayHost();
  t.after(() => host.stop());
  await host.waitEvent('watching', { timeout: 10000 });
  return host;
}

// ---------------------------------------------------------------------------------------------
// X11

async function run(file, args) {
  const { stdout } = await execFileAsync(file, args, { encoding: 'utf8', timeout: 10000 });
  return stdout;
}

// Window ids (decimal) with exactly this title, owned by this process, mapped or not.
export async function windowsByTitle(title, pid) {
  // xdotool takes the pattern last, after every option.
  const args = ['search', '--all', ...(pid ? ['--pid', String(pid)] : []), '--name',
    `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`];
  try {
    return (await run('xdotool', args)).split('\n').filter(Boolean);
  } catch (error) {
    if (error.code === 1) return []; // nothing found
    throw error;
  }
}

// Geometry and map state as the X server has them (absolute position on the screen).
export async function windowInfo(id) {
  const text = await run('xwininfo', ['-id', String(id)]);
  const field = (name) => {
    const match = text.match(new RegExp(`^\\s*${name}:\\s*(.+)$`, 'm'));
    return match ? match[1].trim() : undefined;
  };
  return {
    id: String(id),
    x: Number(field('Absolute upper-left X')),
    y: Number(field('Absolute upper-left Y')),
    width: Number(field('Width')),
    height: Number(field('Height')),
    mapState: field('Map State'),
  };
}

// The program's widget window: its exact title and size (GTK's group leader, which carries the
// program's name, and any other helper window are not it). `scale` is the program's GDK_SCALE:
// the X server holds the window in physical pixels.
export async function findWidget(pid, { timeout = 20000, scale = 1 } = {}) {
  const width = WIDGET.width * scale;
  const height = WIDGET.height * scale;
  return waitFor(`a ${width}x${height} window titled "${WIDGET.title}" of pid ${pid}`, async () => {
    for (const id of await windowsByTitle(WIDGET.title, pid)) {
      const info = await windowInfo(id);
      if (info.width === width && info.height === height) return info;
    }
    return undefined;
  }, { timeout });
}

// Waits until the window is mapped; returns its geometry then.
export async function waitMapped(id) {
  return waitFor(`window ${id} to be mapped`, async () => {
    const info = await windowInfo(id);
    return info.mapState === 'IsViewable' && info;
  });
}

// One property as xprop prints it after "NAME(TYPE) = ", or undefined when the window lacks it.
export async function windowProperty(id, name) {
  const text = (await run('xprop', ['-id', String(id), name])).trim();
  const match = text.match(/^[^=]*\) = ([\s\S]*)$/) ?? text.match(/^[^:]*\):\s*([\s\S]*)$/);
  if (!match) return undefined; // "NAME:  not found."
  return match[1];
}

// The atoms of _NET_WM_STATE (empty when the property is absent).
export async function netWmState(id) {
  const value = await windowProperty(id, '_NET_WM_STATE');
  return value ? value.split(',').map((atom) => atom.trim()).filter(Boolean) : [];
}

// _MOTIF_WM_HINTS as numbers: flags, functions, decorations, input mode, status.
export async function motifHints(id) {
  const value = await windowProperty(id, '_MOTIF_WM_HINTS');
  if (!value) return undefined;
  const [flags, functions, decorations, inputMode, status] = value.split(',').map((n) => Number(n.trim()));
  return { flags, functions, decorations, inputMode, status };
}

// The text of a string property (WM_NAME, _NET_WM_NAME…).
export async function windowText(id, name) {
  const value = await windowProperty(id, name);
  return value === undefined ? undefined : JSON.parse(value);
}

// WM_NORMAL_HINTS' minimum and maximum sizes, where given.
export async function sizeHints(id) {
  const text = await run('xprop', ['-id', String(id), 'WM_NORMAL_HINTS']);
  const size = (name) => {
    const match = text.match(new RegExp(`program specified ${name} size: (\\d+) by (\\d+)`));
    return match ? { width: Number(match[1]), height: Number(match[2]) } : undefined;
  };
  return { min: size('minimum'), max: size('maximum') };
}

// A real pointer click (XTest) at a screen position.
export async function click(x, y, button = 1) {
  await run('xdotool', ['mousemove', '--sync', String(Math.round(x)), String(Math.round(y))]);
  await run('xdotool', ['click', String(button)]);
}

// A selection's contents (CLIPBOARD unless told) in a target of the owner's (its default one
// unless told), decoded as `encoding`; undefined when nobody owns it or the owner refuses.
export async function readSelection({ selection = 'clipboard', target, encoding = 'utf8' } = {}) {
  const args = ['-o', '-selection', selection, ...(target ? ['-t', target] : [])];
  try {
    const { stdout } = await execFileAsync('xclip', args, { encoding, timeout: 10000 });
    return stdout;
  } catch {
    return undefined;
  }
}
export const readClipboard = () => readSelection();

// What the screen shows in a rectangle ({ x, y, width, height }), sampled until `stop()` (see
// screen_watch.py): `stop()` gives the samples in order, each [milliseconds, "page" | "blank" |
// "other"].
export async function watchScreen({ x, y, width, height }) {
  const child = spawn('/usr/bin/python3', [path.join(REPO, 'tests/e2e/app/screen_watch.py'),
    String(x), String(y), String(width), String(height)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
  const messages = [];
  let arrived = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => {
    messages.push(JSON.parse(line));
    arrived();
  });
  const message = async (n) => {
    const ended = new Promise((resolve) => child.once('close', resolve));
    while (messages.length < n) {
      const next = new Promise((resolve) => { arrived = resolve; });
      if (await Promise.race([next.then(() => false), ended.then(() => true)]) && messages.length < n) {
        throw new Error(`the screen watch ended: ${stderr}`);
      }
    }
    return messages[n - 1];
  };
  await message(1);
  return {
    async stop() {
      child.stdin.end();
      return (await message(2)).samples;
    },
  };
}

// The regular files below `roots` whose bytes hold `text` in UTF-8 or in UTF-16 (as WebKit's
// storage keeps its values); links and special files are passed by.
export function filesHolding(text, roots) {
  const found = [];
  const forms = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile()) {
        const bytes = readFileSync(file);
        if (forms.some((form) => bytes.includes(form))) found.push(file);
      }
    }
  };
  for (const root of roots) if (existsSync(root)) walk(root);
  return found;
}

// A display number that nothing serves: no socket and no lock file.
export function unusedDisplay() {
  for (let n = 90; n < 200; n += 1) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
  }
  throw new Error('no unused display number');
}
