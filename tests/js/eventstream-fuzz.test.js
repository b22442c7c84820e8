// Bounded fuzzing of decodeEvent: whatever arrives on the socket, the
// decoder returns a message whose payload lies inside the received bytes or
// throws its one decode failure, and nothing else; and a message it accepts
// never depended on bytes it did not receive.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EventStreamCodec, Int64 } from "@smithy/eventstream-codec";
import { fromUtf8, toUtf8 } from "@smithy/util-utf8";
import { decodeEvent, encodeAudioEvent, encodeEvent } from "../../ui/eventstream.js";
import { mulberry32 } from "./prng.js";

const TIME_BUDGET_MS = 2500;
const MAX_ITERATIONS = 400_000;
const FAILURE_MESSAGE = "malformed event-stream message";


const rand = mulberry32(0x5eed);
const int = (n) => Math.floor(rand() * n);
const bytesOf = (n) => Uint8Array.from({ length: n }, () => int(256));

// Valid frames to mutate: ours, and the SDK's with every header type.
const sdk = new EventStreamCodec(toUtf8, fromUtf8);
const seeds = [
  encodeAudioEvent(new Uint8Array(0)),
  encodeAudioEvent(bytesOf(64)),
  encodeEvent({ ":message-type": "exception", ":exception-type": "BadRequestException" }, bytesOf(40)),
  sdk.encode({
    headers: {
      t: { type: "boolean", value: true },
      f: { type: "boolean", value: false },
      b: { type: "byte", value: -3 },
      s: { type: "short", value: 300 },
      i: { type: "integer", value: -70000 },
      l: { type: "long", value: Int64.fromNumber(123456789) },
      bin: { type: "binary", value: bytesOf(9) },
      str: { type: "string", value: "événement" },
      ts: { type: "timestamp", value: new Date(0) },
      id: { type: "uuid", value: "00112233-4455-6677-8899-aabbccddeeff" },
    },
    body: bytesOf(30),
  }),
];

function mutate(source) {
  let bytes = Array.from(source);
  for (let m = 1 + int(4); m > 0; m--) {
    const at = int(bytes.length + 1);
    switch (int(6)) {
      case 0: // flip bits
        if (bytes.length) bytes[at % bytes.length] ^= 1 << int(8);
        break;
      case 1: // random byte
        if (bytes.length) bytes[at % bytes.length] = int(256);
        break;
      case 2: // truncate
        bytes = bytes.slice(0, at);
        break;
      case 3: // insert
        bytes.splice(at, 0, ...bytesOf(1 + int(4)));
        break;
      case 4: // delete
        bytes.splice(at, 1 + int(4));
        break;
      case 5: // a new headers_len or total_len, small or huge
        if (bytes.length >= 8) {
          const v = rand() < 0.5 ? int(200) : int(2 ** 32);
          const o = rand() < 0.5 ? 4 : 0;
          bytes[o] = v >>> 24;
          bytes[o + 1] = (v >>> 16) & 0xff;
          bytes[o + 2] = (v >>> 8) & 0xff;
          bytes[o + 3] = v & 0xff;
        }
        break;
    }
  }
  return Uint8Array.from(bytes);
}

function nextInput() {
  const content = rand() < 0.3 ? bytesOf(int(rand() < 0.9 ? 48 : 600)) : mutate(seeds[int(seeds.length)]);
  // Received bytes sometimes sit inside a larger buffer, with data either side
  // that the decoder must never reach.
  switch (int(3)) {
    case 0:
      return content.buffer;
    case 1:
      return content;
    default: {
      const before = int(16);
      const backing = bytesOf(before + content.length + int(16));
      backing.set(content, before);
      return backing.subarray(before, before + content.length);
    }
  }
}

function checkResult(input, result) {
  const start = input instanceof ArrayBuffer ? 0 : input.byteOffset;
  const length = input.byteLength;
  const buffer = input instanceof ArrayBuffer ? input : input.buffer;
  const { headers, payload } = result;
  if (Object.keys(result).join() !== "headers,payload") return "result has other fields";
  if (headers === null || typeof headers !== "object") return "headers is not a record";
  for (const value of Object.values(headers)) {
    const ok = typeof value === "string" || typeof value === "boolean" || Number.isInteger(value);
    if (!ok) return `header value ${String(value)} has an unexpected type`;
  }
  if (!(payload instanceof Uint8Array)) return "payload is not a Uint8Array";
  if (payload.buffer !== buffer) return "payload is not a view of the received bytes";
  if (payload.byteOffset < start || payload.byteOffset + payload.byteLength > start + length) {
    return "payload lies outside the received bytes";
  }
  return null;
}

test("decodeEvent returns a message within the received bytes or its one failure", () => {
  const deadline = performance.now() + TIME_BUDGET_MS;
  let decoded = 0;
  let failed = 0;
  for (let i = 0; i < MAX_ITERATIONS && (i % 256 !== 0 || performance.now() < deadline); i++) {
    const input = nextInput();
    const hex = () => Buffer.from(input instanceof ArrayBuffer ? input : input.slice()).toString("hex");
    let result;
    try {
      result = decodeEvent(input);
    } catch (err) {
      if (!(err instanceof RangeError) || err.message !== FAILURE_MESSAGE) {
        assert.fail(`unexpected ${err?.name}: ${err?.message} for ${hex()}`);
      }
      failed++;
      continue;
    }
    const problem = checkResult(input, result);
    if (problem) assert.fail(`${problem} for ${hex()}`);
    // A decode that succeeded read only received bytes, so bytes arriving
    // behind them cannot change its headers.
    const received = new Uint8Array(input instanceof ArrayBuffer ? input : input.slice().buffer);
    const longer = new Uint8Array(received.length + 1 + int(24));
    longer.set(received);
    longer.set(bytesOf(longer.length - received.length), received.length);
    const again = JSON.stringify(decodeEvent(longer).headers);
    if (again !== JSON.stringify(result.headers)) assert.fail(`headers depend on bytes not received for ${hex()}`);
    decoded++;
  }
  // Both outcomes must actually have been exercised.
  assert.ok(decoded > 100, `decoded ${decoded}`);
  assert.ok(failed > 100, `failed ${failed}`);
});
