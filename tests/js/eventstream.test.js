import { test } from "node:test";
import assert from "node:assert/strict";
import { crc32 as zlibCrc32 } from "node:zlib";
import { EventStreamCodec, Int64 } from "@smithy/eventstream-codec";
import { fromUtf8, toUtf8 } from "@smithy/util-utf8";
import * as codec from "../../ui/eventstream.js";
import { mulberry32 } from "./prng.js";

const { encodeEvent, encodeAudioEvent, decodeEvent } = codec;
const sdk = new EventStreamCodec(toUtf8, fromUtf8);

const DECODE_FAILURE = { name: "RangeError", message: "malformed event-stream message" };
const AUDIO_HEADERS = {
  ":message-type": "event",
  ":event-type": "AudioEvent",
  ":content-type": "application/octet-stream",
};


function randomBytes(rand, length) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = Math.floor(rand() * 256);
  return out;
}

const u32 = (v) => [v >>> 24, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
const ascii = (s) => [...s].map((ch) => ch.charCodeAt(0));
const u32At = (bytes, offset) => new DataView(bytes.buffer, bytes.byteOffset).getUint32(offset);

// A hand-built message: the lengths default to the true ones, the CRCs are
// zero (the decoder does not check them).
function message({ headerBytes = [], payload = [], headersLen = headerBytes.length, totalLen } = {}) {
  const body = [...headerBytes, ...payload];
  const total = totalLen ?? 16 + body.length;
  return new Uint8Array([...u32(total), ...u32(headersLen), 0, 0, 0, 0, ...body, 0, 0, 0, 0]);
}

// One header: name length, name, type, value bytes.
const header = (name, type, value = []) => [name.length, ...ascii(name), type, ...value];
const str = (name, value) => header(name, 7, [value.length >> 8, value.length & 0xff, ...ascii(value)]);

test("module exports exactly the three codec functions", () => {
  assert.deepEqual(Object.keys(codec).sort(), ["decodeEvent", "encodeAudioEvent", "encodeEvent"]);
});

test("end-of-stream frame is the 104-byte audio frame with no payload", () => {
  const frame = encodeAudioEvent(new Uint8Array(0));
  const expectedHeaders = [
    ...str(":message-type", "event"),
    ...str(":event-type", "AudioEvent"),
    ...str(":content-type", "application/octet-stream"),
  ];
  assert.equal(expectedHeaders.length, 88);
  assert.equal(frame.length, 104);
  assert.deepEqual([...frame.subarray(0, 8)], [0, 0, 0, 0x68, 0, 0, 0, 0x58]);
  assert.equal(u32At(frame, 8), zlibCrc32(frame.subarray(0, 8)));
  assert.deepEqual([...frame.subarray(12, 100)], expectedHeaders);
  assert.equal(u32At(frame, 100), zlibCrc32(frame.subarray(0, 100)));
});

test("audio frames are 104 bytes longer than their chunk and round-trip", () => {
  for (const size of [0, 1, 3242, 3250, 3328]) {
    const chunk = randomBytes(mulberry32(size), size);
    const frame = encodeAudioEvent(chunk);
    assert.equal(frame.length, size + 104, `chunk ${size}`);
    const { headers, payload } = decodeEvent(frame);
    assert.deepEqual(headers, AUDIO_HEADERS);
    assert.deepEqual(payload, chunk);
    assert.deepEqual(encodeEvent(AUDIO_HEADERS, chunk), frame);
  }
});

test("header order decides the bytes and CRCs, not the decoded record", () => {
  const payload = new Uint8Array([1, 2, 3]);
  const a = encodeEvent({ x: "1", y: "2" }, payload);
  const b = encodeEvent({ y: "2", x: "1" }, payload);
  assert.notDeepEqual(a.subarray(12, -4), b.subarray(12, -4));
  assert.notEqual(u32At(a, a.length - 4), u32At(b, b.length - 4));
  assert.deepEqual(decodeEvent(a), decodeEvent(b));
});

test("input may be an ArrayBuffer or any view; the payload is a view, not a copy", () => {
  const frame = encodeAudioEvent(new Uint8Array([10, 20, 30, 40]));
  const backing = new ArrayBuffer(frame.length + 6);
  new Uint8Array(backing, 2, frame.length).set(frame);
  const inputs = [
    ["ArrayBuffer", frame.slice().buffer, 0],
    ["Uint8Array at an offset", new Uint8Array(backing, 2, frame.length), 2],
    ["DataView", new DataView(backing, 2, frame.length), 2],
    ["Int16Array", new Int16Array(backing, 2, frame.length / 2), 2],
  ];
  for (const [label, input, offset] of inputs) {
    new Uint8Array(backing, 2, frame.length).set(frame);
    const { headers, payload } = decodeEvent(input);
    assert.deepEqual(headers, AUDIO_HEADERS, label);
    assert.deepEqual([...payload], [10, 20, 30, 40], label);
    const buffer = input instanceof ArrayBuffer ? input : input.buffer;
    assert.equal(payload.buffer, buffer, label);
    assert.equal(payload.byteOffset, offset + 100, label);
    new Uint8Array(buffer)[offset + 100] = 99;
    assert.equal(payload[0], 99, `${label}: payload shares the received bytes`);
  }
});

test("encoder takes the chunk as ArrayBuffer or typed array, as the worklet posts it", () => {
  const samples = new Int16Array([1, -2, 300]);
  const expected = new Uint8Array(samples.buffer.slice(0));
  for (const chunk of [samples.buffer, samples, new Uint8Array(samples.buffer)]) {
    assert.deepEqual(decodeEvent(encodeAudioEvent(chunk)).payload, expected);
  }
  assert.equal(encodeAudioEvent(undefined).length, 104);
  assert.throws(() => encodeAudioEvent("not bytes"), TypeError);
});

test("value types are recorded or skipped, and the walk goes on behind them", () => {
  const cases = [
    ["type 0 is true", header("v", 0), true],
    ["type 1 is false", header("v", 1), false],
    ["type 2 is a signed byte", header("v", 2, [0xff]), -1],
    ["type 3 is a signed short", header("v", 3, [0xff, 0xfe]), -2],
    ["type 4 is a signed int", header("v", 4, [0x80, 0, 0, 0]), -2147483648],
    ["type 4 positive", header("v", 4, [0x7f, 0xff, 0xff, 0xff]), 2147483647],
    ["type 5 (long) is skipped", header("v", 5, [1, 2, 3, 4, 5, 6, 7, 8]), undefined],
    ["type 6 skips its length and bytes", header("v", 6, [0, 3, 7, 7, 7]), undefined],
    ["type 7 is text", header("v", 7, [0, 2, 0x68, 0x69]), "hi"],
    ["type 8 (timestamp) is skipped", header("v", 8, [0, 0, 1, 2, 3, 4, 5, 6]), undefined],
    ["type 9 (uuid) is skipped", header("v", 9, new Array(16).fill(0xab)), undefined],
  ];
  for (const [label, bytes, expected] of cases) {
    const msg = message({ headerBytes: [...bytes, ...str("after", "ok")], payload: [5] });
    const { headers, payload } = decodeEvent(msg);
    const want = expected === undefined ? { after: "ok" } : { v: expected, after: "ok" };
    assert.deepEqual(headers, want, label);
    assert.deepEqual([...payload], [5], label);
  }
});

test("types 10 to 255 consume no value: the next byte is the next name length", () => {
  for (const type of [10, 42, 255]) {
    const headerBytes = [...header("a", type), ...str("b", "x"), ...header("c", type)];
    const { headers, payload } = decodeEvent(message({ headerBytes, payload: [1, 2] }));
    assert.deepEqual(headers, { b: "x" }, `type ${type}`);
    assert.deepEqual([...payload], [1, 2]);
  }
  // Bytes that look like a value are read as the next header instead.
  const { headers } = decodeEvent(message({ headerBytes: [...header("a", 10), ...str("z", "q")] }));
  assert.deepEqual(headers, { z: "q" });
});

test("a value running past the header block ends the walk; the payload starts at headers_len", () => {
  // "k" = "hello" needs 10 bytes, headers_len says 6: the walk finishes the
  // header and stops; the payload begins inside the value.
  const headerBytes = [...str("k", "hello"), ...str("never", "read")];
  const msg = message({ headerBytes, headersLen: 6 });
  const { headers, payload } = decodeEvent(msg);
  assert.deepEqual(headers, { k: "hello" });
  assert.equal(payload.byteOffset, 18);
  assert.deepEqual([...payload], headerBytes.slice(6));
});

test("headers_len 0 gives no headers and the payload from offset 12", () => {
  const { headers, payload } = decodeEvent(message({ payload: [9, 8, 7] }));
  assert.deepEqual(headers, {});
  assert.equal(payload.byteOffset, 12);
  assert.deepEqual([...payload], [9, 8, 7]);
});

test("a later header of the same name replaces the earlier value", () => {
  const headerBytes = [...str("n", "first"), ...header("m", 0), ...str("n", "second"), ...header("m", 2, [7])];
  assert.deepEqual(decodeEvent(message({ headerBytes })).headers, { n: "second", m: 7 });
});

test("wrong CRCs decode exactly like right ones", () => {
  const good = encodeEvent({ ":message-type": "event", x: "y" }, new Uint8Array([1, 2, 3]));
  const bad = good.slice();
  bad[8] ^= 0xff;
  bad[bad.length - 1] ^= 0x01;
  assert.throws(() => sdk.decode(bad)); // the independent codec does notice
  assert.deepEqual(decodeEvent(bad), decodeEvent(good));
});

test("the payload is limited by total_len and by the bytes received", () => {
  const payload = [1, 2, 3, 4, 5, 6];
  const cases = [
    ["total_len beyond the received bytes", 16 + 100, [1, 2, 3, 4, 5, 6, 0, 0, 0, 0]],
    ["total_len shorter than the message", 16 + 2, [1, 2]],
    ["total_len below the payload start", 4, []],
    ["total_len 0", 0, []],
  ];
  for (const [label, totalLen, expected] of cases) {
    const got = decodeEvent(message({ payload, totalLen })).payload;
    assert.deepEqual([...got], expected, label);
  }
  // headers_len 0 in exactly 8 bytes: nothing to walk, empty payload.
  assert.deepEqual([...decodeEvent(new Uint8Array([0, 0, 0, 16, 0, 0, 0, 0])).payload], []);
});

test("truncated or short messages fail with the one decode failure", () => {
  const cases = [
    ["empty", new Uint8Array(0)],
    ["7 bytes", new Uint8Array(7)],
    ["7-byte ArrayBuffer", new ArrayBuffer(7)],
    ["headers_len set, nothing behind the prelude", new Uint8Array([0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 0])],
    ["headers_len beyond the received bytes", message({ headerBytes: str("a", "b"), headersLen: 500 })],
    ["name beyond the bytes", message({ headerBytes: [20, 0x61] }).subarray(0, 14)],
    ["type byte missing", new Uint8Array([0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0x61])],
    ["byte value missing", message({ headerBytes: header("a", 2) }).subarray(0, 15)],
    ["short value cut", message({ headerBytes: header("a", 3, [1, 2]) }).subarray(0, 16)],
    ["int value cut", message({ headerBytes: header("a", 4, [1, 2, 3, 4]) }).subarray(0, 18)],
    ["long value cut", message({ headerBytes: header("a", 5, new Array(8).fill(1)) }).subarray(0, 22)],
    ["binary length cut", message({ headerBytes: header("a", 6, [0]) }).subarray(0, 16)],
    ["binary bytes beyond", message({ headerBytes: header("a", 6, [0xff, 0xff]) })],
    ["string bytes beyond", message({ headerBytes: header("a", 7, [0, 200, 0x61]) })],
    ["timestamp cut", message({ headerBytes: header("a", 8, new Array(8).fill(1)) }).subarray(0, 20)],
    ["uuid cut", message({ headerBytes: header("a", 9, new Array(16).fill(1)) }).subarray(0, 30)],
    ["not bytes at all", "hello"],
  ];
  for (const [label, bytes] of cases) {
    assert.throws(() => decodeEvent(bytes), DECODE_FAILURE, label);
  }
});

test("text decodes as UTF-8: malformed bytes become U+FFFD, a leading BOM stays", () => {
  const bad = header("b", 7, [0, 3, 0x61, 0xff, 0x62]);
  const badName = [2, 0xc3, 0x28, 0];
  const bom = header("bom", 7, [0, 4, 0xef, 0xbb, 0xbf, 0x61]);
  const { headers } = decodeEvent(message({ headerBytes: [...bad, ...badName, ...bom] }));
  assert.deepEqual(headers, { b: "a\ufffdb", "\ufffd(": true, bom: "\ufeffa" });

  const text = { "ünï": "日本語 — 🎤" };
  assert.deepEqual(decodeEvent(encodeEvent(text)).headers, text);
});

test("encoder refuses header fields its length bytes cannot hold", () => {
  const ok = { ["n".repeat(255)]: "v".repeat(65535) };
  assert.deepEqual(decodeEvent(encodeEvent(ok)).headers, ok);
  assert.throws(() => encodeEvent({ ["n".repeat(256)]: "v" }), RangeError);
  assert.throws(() => encodeEvent({ ["é".repeat(128)]: "v" }), RangeError); // 256 bytes of UTF-8
  assert.throws(() => encodeEvent({ n: "v".repeat(65536) }), RangeError);
});

test("a header named __proto__ is recorded as data, not as the prototype", () => {
  const { headers } = decodeEvent(message({ headerBytes: [...str("__proto__", "x"), ...str("a", "b")] }));
  assert.equal(Object.getPrototypeOf(headers), Object.prototype);
  assert.equal(Object.getOwnPropertyDescriptor(headers, "__proto__").value, "x");
  assert.equal(headers.a, "b");
});

test("the AWS SDK codec decodes our audio frames, CRCs included", () => {
  const rand = mulberry32(101);
  for (let k = 0; k < 40; k++) {
    const chunk = randomBytes(rand, k === 0 ? 0 : Math.floor(rand() * 4000));
    const theirs = sdk.decode(encodeAudioEvent(chunk));
    assert.deepEqual(theirs.headers, {
      ":message-type": { type: "string", value: "event" },
      ":event-type": { type: "string", value: "AudioEvent" },
      ":content-type": { type: "string", value: "application/octet-stream" },
    });
    assert.deepEqual(theirs.body, chunk);
  }
});

test("our encoder writes the same bytes as the AWS SDK's for string headers", () => {
  const rand = mulberry32(202);
  const alphabet = ["a", "Z", ":", "-", " ", "é", "—", "日", "🎤"];
  const word = (n) => Array.from({ length: n }, () => alphabet[Math.floor(rand() * alphabet.length)]).join("");
  for (let k = 0; k < 30; k++) {
    const headers = {};
    const sdkHeaders = {};
    for (let h = Math.floor(rand() * 5); h > 0; h--) {
      const name = word(1 + Math.floor(rand() * 20));
      const value = word(Math.floor(rand() * 40));
      headers[name] = value;
      sdkHeaders[name] = { type: "string", value };
    }
    const body = randomBytes(rand, Math.floor(rand() * 2000));
    const ours = encodeEvent(headers, body);
    assert.deepEqual(ours, sdk.encode({ headers: sdkHeaders, body }));
    assert.deepEqual(decodeEvent(ours), { headers, payload: body });
  }
});

test("we decode frames the AWS SDK encodes, for each header type it supports", () => {
  const rand = mulberry32(303);
  const typed = [
    [{ type: "boolean", value: true }, true],
    [{ type: "boolean", value: false }, false],
    [{ type: "byte", value: -128 }, -128],
    [{ type: "short", value: -12345 }, -12345],
    [{ type: "integer", value: 2147483647 }, 2147483647],
    [{ type: "long", value: Int64.fromNumber(-5e12) }, undefined],
    [{ type: "binary", value: randomBytes(rand, 300) }, undefined],
    [{ type: "string", value: "Transcript ✓" }, "Transcript ✓"],
    [{ type: "timestamp", value: new Date(1700000000000) }, undefined],
    [{ type: "uuid", value: "4d4c27a5-6a3b-4d0e-9f9c-5f2b8f1c2a77" }, undefined],
  ];
  for (const [value, expected] of typed) {
    const body = randomBytes(rand, Math.floor(rand() * 1500));
    const frame = sdk.encode({
      headers: {
        ":message-type": { type: "string", value: "event" },
        typed: value,
        ":event-type": { type: "string", value: "TranscriptEvent" },
      },
      body,
    });
    const { headers, payload } = decodeEvent(frame.slice().buffer);
    const want = { ":message-type": "event", ":event-type": "TranscriptEvent" };
    if (expected !== undefined) want.typed = expected;
    assert.deepEqual(headers, want, value.type);
    assert.deepEqual(payload, body, value.type);
  }
});
