// A keyring of a test's own: GNOME Keyring's Secret Service alone on a private session bus, so
// that the keyring that a test locks is no other test's; what a client sees of it (the program's
// item, looked up with secret-tool); locking and unlocking it over D-Bus without a prompt; and the
// unlock prompt that GNOME Keyring's prompter (gcr-prompter) shows on the desktop, with the
// keyboard grab it holds while it is open.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { startProgram, waitFor, windowInfo, windowsByTitle } from './lib.mjs';

const execFileAsync = promisify(execFile);

export const PASSWORD = 'vornell-e2e';
export const LOCKED = 'Secret Service: the keyring is locked';
// The program's item: its schema and attributes.
export const ITEM = ['xdg:schema', 'app.quillbrae.desktop.ApiKey', 'service', 'app.quillbrae.desktop', 'account', 'api-key'];

// A session bus in a folder of its own under `root`. With `services` it starts the desktop's
// D-Bus services on demand, GNOME Keyring's prompter among them; without, it provides none.
export async function privateBus(root, prefix, { services = false } = {}) {
  const dir = mkdtempSync(path.join(root, prefix));
  const config = path.join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${dir}/socket</listen>
  <auth>EXTERNAL</auth>${services ? '\n  <standard_session_servicedirs/>' : ''}
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  startProgram('dbus-daemon', { args: ['--nofork', `--config-file=${config}`] });
  await waitFor('the bus', () => existsSync(path.join(dir, 'socket')));
  return { dir, address: `unix:path=${dir}/socket` };
}

// GNOME Keyring on a private bus, its login collection made (and unlocked) with PASSWORD.
// `env` reaches it: for the program and for the helpers below.
export async function startKeyring(root, prefix, options) {
  const bus = await privateBus(root, prefix, options);
  const env = {
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_DATA_HOME: path.join(bus.dir, 'data'),
    XDG_RUNTIME_DIR: bus.dir,
  };
  mkdirSync(env.XDG_DATA_HOME);
  const daemon = startProgram('gnome-keyring-daemon', {
    args: ['--foreground', '--unlock', '--components=secrets'], env,
  });
  daemon.child.stdin.end(PASSWORD);
  await waitFor('the keyring on the bus', async () => {
    try {
      await execFileAsync('secret-tool', ['search', 'none', 'none'], { env: { ...process.env, ...env }, timeout: 5000 });
      return true;
    } catch (error) {
      return error.code === 1; // answered: nothing found
    }
  });
  return { env, daemon, ...keyringAt(env) };
}

// Over the Secret Service's own D-Bus interface, and GNOME Keyring's internal one for an unlock
// with the password that asks nobody.
const KEYRING_SCRIPT = `
import sys, dbus
bus = dbus.SessionBus()
root = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
login = '/org/freedesktop/secrets/collection/login'
if sys.argv[1] == 'lock':
    locked, prompt = dbus.Interface(root, 'org.freedesktop.Secret.Service').Lock([login])
    assert len(locked) == 1 and prompt == '/', (locked, prompt)
else:
    _, session = dbus.Interface(root, 'org.freedesktop.Secret.Service').OpenSession('plain', dbus.String('', variant_level=1))
    dbus.Interface(root, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface').UnlockWithMasterPassword(
        login, (session, dbus.ByteArray(b''), dbus.ByteArray(sys.argv[2].encode()), 'text/plain'))
`;

// The keyring that `env` reaches ({} for the desktop's own).
export function keyringAt(env) {
  const options = { env: { ...process.env, ...env }, timeout: 10000 };
  return {
    lock: () => execFileAsync('/usr/bin/python3', ['-c', KEYRING_SCRIPT, 'lock'], options),
    unlock: () => execFileAsync('/usr/bin/python3', ['-c', KEYRING_SCRIPT, 'unlock', PASSWORD], options),
    // The program's kept key as another client reads it; null when there is no item. Only on an
    // unlocked keyring: secret-tool would ask to unlock it.
    async keptKey() {
      try {
        return (await execFileAsync('secret-tool', ['lookup', ...ITEM], options)).stdout;
      } catch (error) {
        if (error.code === 1) return null; // no such item
        throw error;
      }
    },
  };
}

// The unlock prompt's window, while it is on the screen.
export async function promptWindow() {
  for (const id of await windowsByTitle('Unlock Login Keyring')) {
    const info = await windowInfo(id).catch(() => null); // gone meanwhile
    if (info?.mapState === 'IsViewable') return info;
  }
  return null;
}

// Whether another client holds the keyboard grabbed: a test client's XGrabKeyboard fails then.
const GRAB_SCRIPT = `
import ctypes
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
assert display, 'no display'
status = x.XGrabKeyboard(display, x.XDefaultRootWindow(display), 0, 1, 1, 0)
if status == 0:
    x.XUngrabKeyboard(display, 0)
x.XCloseDisplay(display)
print({0: 'free', 1: 'grabbed'}.get(status, status))
`;
export async function keyboardGrabbed() {
  const { stdout } = await execFileAsync('/usr/bin/python3', ['-c', GRAB_SCRIPT], { timeout: 10000 });
  return stdout.trim() === 'grabbed';
}

// The user's answers to the prompt, given with real keys (the prompt holds the keyboard).
export const answerPrompt = {
  async password() {
    await execFileAsync('xdotool', ['type', '--delay', '20', PASSWORD], { timeout: 10000 });
    await execFileAsync('xdotool', ['key', 'Return'], { timeout: 10000 });
  },
  dismiss: () => execFileAsync('xdotool', ['key', 'Escape'], { timeout: 10000 }),
};
