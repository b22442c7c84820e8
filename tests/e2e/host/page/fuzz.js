// A bounded, seeded fuzz of the IPC channel, straight at the message handler (not through
// `invoke`), in the bridge's own script world, the only one that has the channel: malformed
// JSON, wrong types, huge and deeply nested values, missing and wrong keys, non-string messages. Every reply must be one JSON object {"ok": …} or {"err": "…"}, and the
// exact text where the bridge defines one.
const post = (message) => window.webkit.messageHandlers.vornell.postMessage(message);

function prng(seed) {
  // mulberry32
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const NOT_FOUND = (cmd) => `Command ${cmd} not found`;
const replaceLoneSurrogates = (text) =>
  text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
const INVALID_TEXT = 'invalid args `text` for command `echo`: ';
const MISSING_TEXT = INVALID_TEXT + 'command echo missing required key text';

async function fuzz(key, seed) {
  const rand = prng(seed);
  const int = (n) => Math.floor(rand() * n);
  const pick = (items) => items[int(items.length)];
  const char = () =>
    String.fromCharCode(
      pick([int(0x80), 0x80 + int(0x780), 0x800 + int(0xd000), 0xd800 + int(0x800), 0xe000 + int(0x2000)]),
    );
  const text = (max) => Array.from({ length: int(max) }, char).join('');
  const wellFormed = (max) => text(max).replace(/[\ud800-\udfff]/g, 'x');
  const name = () =>
    'fz_' + Array.from({ length: 1 + int(12) }, () => pick('abcdefghijklmnopqrstuvwxyz_-:|0123456789'.split(''))).join('');
  const value = (depth = 0) =>
    pick([
      () => null,
      () => rand() < 0.5,
      () => int(2 ** 40) - 2 ** 39,
      () => rand() * 1e6,
      () => wellFormed(20),
      () => (depth < 3 ? [value(depth + 1), value(depth + 1)] : []),
      () => (depth < 3 ? { [wellFormed(6)]: value(depth + 1) } : {}),
    ])();
  const notString = () => pick([null, 0, 12.5, true, [], {}, [key], { k: key }]);
  const keyed = (fields) => JSON.stringify({ key, ...fields });

  // Each case: a message and what its reply must be.
  const cases = [];
  const add = (label, message, expect) => cases.push({ label, message, expect });
  for (let i = 0; i < 40; i++) {
    add('not a string', pick([42, null, undefined, true, {}, [], { key, cmd: 'echo' }, [1, 'x']]), { err: true });
    add('junk text', text(200), { err: true });
    add('json that is no record', JSON.stringify(pick([value(), [value()], wellFormed(30), int(100)])), { err: true });
    add('truncated json', keyed({ cmd: 'echo', args: { text: 'forbidden:cut' } }).slice(0, 1 + int(40)), { err: true });
    // Without the right key nothing reaches the program: the harness fails on any 'forbidden:'.
    add('no key', JSON.stringify({ cmd: 'echo', args: { text: 'forbidden:nokey' } }), { err: true });
    add('wrong key', JSON.stringify({ key: pick([key.slice(1), key + 'x', key.slice(0, -1) + (key.endsWith('a') ? 'b' : 'a'), wellFormed(20), '']), cmd: 'echo', args: { text: 'forbidden:wrongkey' } }), { err: true });
    add('key of wrong type', JSON.stringify({ key: notString(), cmd: 'echo', args: { text: 'forbidden:keytype' } }), { err: true });
    add('no command', keyed(pick([{}, { args: { text: 'x' } }])), { err: true });
    add('command of wrong type', keyed({ cmd: notString(), args: {} }), { err: true });
    const cmd = name();
    add('unknown command', keyed({ cmd, args: { text: wellFormed(10) } }), { errExact: NOT_FOUND(cmd) });
    add('unknown command, lone surrogates', keyed({ cmd: '\ud800' + text(5), args: {} }), { err: true });
    const sent = text(60);
    const wellFormedSent = sent.replace(/[\ud800-\udfff]/g, 'x');
    add('echo', keyed({ cmd: 'echo', args: { text: wellFormedSent, extra: value() } }), { ok: wellFormedSent });
    // A lone surrogate, which no UTF-8 text can hold, arrives as U+FFFD, the rest as sent.
    add('echo, lone surrogates', keyed({ cmd: 'echo', args: { text: '\udc00' + sent } }), { ok: replaceLoneSurrogates('\udc00' + sent) });
    add('echo, text of wrong type', keyed({ cmd: 'echo', args: { text: notString() ?? 0 } }), { errPrefix: INVALID_TEXT });
    add('echo, args not a record', keyed({ cmd: 'echo', args: pick([null, 5, 'text', [wellFormed(5)]]) }), { errExact: MISSING_TEXT });
    add('echo, bytes payload', keyed({ cmd: 'echo', bytes: pick([btoa(wellFormed(8).replace(/[^\x00-\xff]/g, 'y')), '***', 5, null]) }), { err: true });
  }

  const failures = [];
  const judge = (c, reply) => {
    const fail = (why) => failures.push(`${c.label}: ${why}`);
    if (typeof reply !== 'string') return fail(`reply is ${typeof reply}`);
    let parsed;
    try {
      parsed = JSON.parse(reply);
    } catch {
      return fail(`reply is not JSON: ${reply.slice(0, 80)}`);
    }
    const keys = parsed && typeof parsed === 'object' ? Object.keys(parsed) : [];
    if (keys.length !== 1 || !['ok', 'err'].includes(keys[0])) return fail(`reply shape ${reply.slice(0, 80)}`);
    const e = c.expect;
    if ('ok' in e) {
      if (parsed.ok !== e.ok) fail(`expected ok ${JSON.stringify(e.ok).slice(0, 40)}, got ${reply.slice(0, 80)}`);
      return;
    }
    if (typeof parsed.err !== 'string' || parsed.err === '') return fail(`expected an error text, got ${reply.slice(0, 80)}`);
    if (e.errExact !== undefined && parsed.err !== e.errExact) fail(`expected "${e.errExact}", got "${parsed.err}"`);
    if (e.errPrefix !== undefined && !parsed.err.startsWith(e.errPrefix)) fail(`expected "${e.errPrefix}…", got "${parsed.err}"`);
  };
  const send = async (c) => {
    try {
      judge(c, await post(c.message));
    } catch (error) {
      failures.push(`${c.label}: postMessage threw ${error}`);
    }
  };

  // The many small ones all at once, then the big ones one after another.
  await Promise.all(cases.map(send));
  const huge = 'ü'.repeat(2 << 20);
  const deep = 100000;
  const big = [
    { label: 'huge echo', message: keyed({ cmd: 'echo', args: { text: huge } }), expect: { ok: huge } },
    { label: 'huge junk', message: text(4 << 20), expect: { err: true } },
    { label: 'over the size limit', message: keyed({ cmd: 'echo', args: { text: 'forbidden:' + 'x'.repeat(16 << 20) } }), expect: { errExact: 'invalid IPC message: larger than 16 MiB' } },
    { label: 'deeply nested message', message: '['.repeat(deep) + ']'.repeat(deep), expect: { err: true } },
    {
      label: 'deeply nested argument',
      message: `{"key":${JSON.stringify(key)},"cmd":"echo","args":{"text":${'['.repeat(deep)}${']'.repeat(deep)}}}`,
      expect: { errPrefix: INVALID_TEXT },
    },
  ];
  for (const c of big) await send(c);

  return { sent: cases.length + big.length, failures: failures.slice(0, 12), failureCount: failures.length };
}
