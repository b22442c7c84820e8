// An X display without one extension: a proxy in front of the current X server (DISPLAY) that
// passes every byte through, except the answer to a QueryExtension request for the hidden
// extension, which it turns into "not present". Clients that ask, as Xlib and XCB do before any
// use of an extension, then work without it. Xvfb cannot run without XInput, so this is how a test
// gets a display that lacks it.
//
//   const display = await startDisplayWithout('XInputExtension');
//   ... start clients with DISPLAY=display.name ...
//   await display.close();
//
// Local (Unix socket) displays only, as the test desktop serves them.
import net from 'node:net';
import { existsSync, rmSync } from 'node:fs';

const SOCKET_DIR = '/tmp/.X11-unix';
const QUERY_EXTENSION = 98;
const REPLY = 1;
const GENERIC_EVENT = 35;

const pad4 = (n) => (n + 3) & ~3;

function serverSocket() {
  const match = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(process.env.DISPLAY ?? '');
  if (!match) throw new Error(`DISPLAY=${process.env.DISPLAY} is not a local display`);
  return `${SOCKET_DIR}/X${match[1]}`;
}

// One client's connection: the request stream is read to number the requests and to note which
// sequence numbers ask for the hidden extension; the reply stream is cut into whole messages so
// that those replies can be changed before the client sees them.
function relay(client, hidden) {
  const server = net.createConnection(serverSocket());
  const asking = new Set();
  let little = true;
  let sequence = 0;
  let requests = Buffer.alloc(0);
  let setupSent = false;
  let replies = Buffer.alloc(0);
  let setupAnswered = false;

  const u16 = (buf, at) => (little ? buf.readUInt16LE(at) : buf.readUInt16BE(at));
  const u32 = (buf, at) => (little ? buf.readUInt32LE(at) : buf.readUInt32BE(at));

  client.on('data', (chunk) => {
    server.write(chunk);
    requests = Buffer.concat([requests, chunk]);
    for (;;) {
      if (!setupSent) {
        if (requests.length < 12) return;
        little = requests[0] === 0x6c; // 'l'
        const size = 12 + pad4(u16(requests, 6)) + pad4(u16(requests, 8));
        if (requests.length < size) return;
        requests = requests.subarray(size);
        setupSent = true;
        continue;
      }
      if (requests.length < 4) return;
      let size = u16(requests, 2) * 4;
      if (size === 0) {
        // BIG-REQUESTS: the length follows in 32 bits.
        if (requests.length < 8) return;
        size = u32(requests, 4) * 4;
      }
      if (requests.length < size) return;
      sequence = (sequence + 1) & 0xffff;
      if (requests[0] === QUERY_EXTENSION) {
        const name = requests.subarray(8, 8 + u16(requests, 4)).toString('latin1');
        if (name === hidden) asking.add(sequence);
      }
      requests = requests.subarray(size);
    }
  });

  server.on('data', (chunk) => {
    replies = Buffer.concat([replies, chunk]);
    let whole = 0;
    for (;;) {
      const rest = replies.subarray(whole);
      if (!setupAnswered) {
        if (rest.length < 8) break;
        const size = 8 + u16(rest, 6) * 4;
        if (rest.length < size) break;
        whole += size;
        setupAnswered = true;
        continue;
      }
      if (rest.length < 32) break;
      const type = rest[0] & 0x7f;
      const size = type === REPLY || type === GENERIC_EVENT ? 32 + u32(rest, 4) * 4 : 32;
      if (rest.length < size) break;
      if (type === REPLY && asking.delete(u16(rest, 2))) {
        rest.fill(0, 8, 12); // present, major opcode, first event, first error
      }
      whole += size;
    }
    if (whole > 0) {
      client.write(replies.subarray(0, whole));
      replies = replies.subarray(whole);
    }
  });

  const end = () => {
    client.destroy();
    server.destroy();
  };
  client.on('close', end);
  server.on('close', end);
  client.on('error', end);
  server.on('error', end);
  return server;
}

export async function startDisplayWithout(extension) {
  const connections = new Set();
  for (let n = 150; n < 250; n += 1) {
    const path = `${SOCKET_DIR}/X${n}`;
    if (existsSync(path) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const listener = net.createServer((client) => {
      connections.add(client);
      connections.add(relay(client, extension));
      client.on('close', () => connections.delete(client));
    });
    const listening = await new Promise((resolve) => {
      listener.once('error', () => resolve(false));
      listener.listen(path, () => resolve(true));
    });
    if (!listening) continue; // taken in the meantime
    return {
      name: `:${n}`,
      async close() {
        for (const socket of connections) socket.destroy();
        await new Promise((resolve) => listener.close(resolve));
        rmSync(path, { force: true });
      },
    };
  }
  throw new Error('no free display number for the proxy');
}
