// The real applications of the real-desktop scenarios, and the small tools that drive and read
// the desktop (xdotool, xstate.py). Everything here runs inside tests/e2e/env/with-desktop.sh.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import {
  REPO, click, readClipboard, startProgram, waitFor, windowInfo, windowsByTitle,
} from '../app/lib.mjs';

const ROOT = process.env.VORNELL_E2E_ROOT;
const execFileAsync = promisify(execFile);
export const run = async (file, ...args) =>
  (await execFileAsync(file, args, { encoding: 'utf8', timeout: 10000 })).stdout;
export const xstate = async (...args) =>
  JSON.parse(await run('/usr/bin/python3', path.join(REPO, 'tests/e2e/desktop/xstate.py'), ...args));
export const xdotool = (...args) => run('xdotool', ...args);

// A command through the page's own IPC call, as the page makes it: { resolved } or { rejected }.
export const invokeFromPage = (probe, command, args) => probe.evaluate(`
  return await window.__VORNELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
`);

// --- the applications ---------------------------------------------------------------------------
// Each gives its top-level window (`id`), empties its text (`clear`, under the `us` layout, so
// that its own shortcuts work) and reads back what arrived since (`read`, under `us` too).

// cat in a raw terminal writes every byte the terminal sends it, control characters included.
export class XTerm {
  title = 'vornell-e2e-xterm';
  async start() {
    this.file = path.join(ROOT, 'xterm.out');
    writeFileSync(this.file, '');
    this.program = startProgram('xterm', {
      args: ['-T', this.title, '-fa', 'DejaVu Sans Mono', '-e', 'sh', '-c',
        `stty raw -echo; exec cat >> '${this.file}'`],
      env: { LC_ALL: 'C.UTF-8' },
    });
    this.id = await waitFor('the xterm window', async () => (await windowsByTitle(this.title))[0]);
  }
  async clear() { this.offset = statSync(this.file).size; }
  async read() { return readFileSync(this.file).subarray(this.offset).toString('utf8'); }
}

// mousepad's text goes out by its own select-all and copy.
export class Mousepad {
  async start() {
    const file = path.join(ROOT, 'mousepad.txt');
    writeFileSync(file, '');
    this.program = startProgram('mousepad', { args: [file] });
    this.id = await waitFor('the mousepad window', async () => {
      const found = await xdotool('search', '--all', '--pid', String(this.program.pid),
        '--name', 'mousepad\\.txt').catch(() => '');
      for (const id of found.split('\n').filter(Boolean)) {
        if ((await windowInfo(id)).mapState === 'IsViewable') return id;
      }
      return undefined;
    }, { timeout: 30000 });
  }
  async clear() { await xdotool('key', 'ctrl+a', 'Delete'); }
  async read() { return copiedText(); }
}

// A real Chromium window with a text area, driven over its DevTools protocol.
export class ChromiumTextArea {
  title = 'vornell-e2e-chromium';
  async start() {
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: false,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-sync',
        '--disable-background-networking', '--disable-component-update', '--window-size=800,600'],
    });
    // The page as large as the window (no emulated viewport), also in full screen.
    this.page = await this.browser.newPage({ viewport: null });
    // The text area fills the page, so a click into the window's lower half lands in it.
    await this.page.setContent(`<title>${this.title}</title><textarea id="t"
      style="position:fixed;left:0;top:0;width:100%;height:100%;margin:0"></textarea>`);
    this.id = await waitFor('the Chromium window', async () =>
      (await windowsByTitle(`${this.title} - Chromium`))[0], { timeout: 30000 });
  }
  // Under a window manager Chromium takes typed keys only after a click into its window, as a
  // user gives it; focusing the element from the page is not enough.
  async clear() {
    await this.page.evaluate(() => { document.getElementById('t').value = ''; });
    const window = await windowInfo(this.id);
    await click(window.x + window.width / 2, window.y + window.height * 0.75);
  }
  async read() { return this.page.evaluate(() => document.getElementById('t').value); }
  async stop() { await this.browser?.close(); }
}

// xclip stays behind to serve the selection; its first process ends once it owns it.
export async function setClipboard(text) {
  await new Promise((resolve, reject) => {
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip ended with ${code}`))));
    child.stdin.end(text);
  });
}

// The focused application's whole text, by its own select-all and copy; a marker on the clipboard
// first tells an empty document (nothing copied) from one that holds text. The caret goes to the
// end of the line again.
async function copiedText() {
  const marker = `marker-${Date.now()}`;
  await setClipboard(marker);
  await xdotool('key', 'ctrl+a', 'ctrl+c');
  const copied = await waitFor('the application to copy', async () => {
    const text = await readClipboard();
    return text !== undefined && text !== marker ? text : undefined;
  }, { timeout: 3000 }).catch(() => '');
  await xdotool('key', 'End');
  return copied;
}

// LibreOffice Writer, on a profile of its own that starts without the tip of the day. Its text
// goes out as mousepad's does; autocorrection changes nothing in the scenarios' texts (no sentence
// starts with a small letter, no word ends the text with a space after it).
export class Writer {
  async start() {
    const profile = path.join(ROOT, 'writer-profile');
    mkdirSync(path.join(profile, 'user'), { recursive: true });
    writeFileSync(path.join(profile, 'user', 'registrymodifications.xcu'), `<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
`);
    this.program = startProgram('soffice', {
      args: [`-env:UserInstallation=file://${profile}`, '--writer', '--norestore', '--nologo'],
    });
    this.id = await waitFor('the Writer window', async () => {
      for (const id of await windowsByTitle('Untitled 1 - LibreOffice Writer')) {
        if ((await windowInfo(id)).mapState === 'IsViewable') return id;
      }
      return undefined;
    }, { timeout: 60000 });
  }
  async clear() { await xdotool('key', 'ctrl+a', 'Delete'); }
  async read() { return copiedText(); }
}

// --- the keyboard focus ---------------------------------------------------------------------

// The client window that has the keyboard focus, and the window manager's active window.
export async function focus() {
  const [focused, active] = await Promise.all([
    xdotool('getwindowfocus').then((s) => s.trim()),
    xdotool('getactivewindow').then((s) => s.trim()).catch(() => 'none'),
  ]);
  return { focused, active };
}

export async function focusApp(app) {
  await xdotool('windowactivate', '--sync', app.id).catch(() => {});
  await waitFor(`the focus on ${app.constructor.name}`, async () => (await focus()).focused === app.id,
    { timeout: 5000 });
}
