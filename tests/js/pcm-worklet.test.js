// The real ui/pcm-worklet.js, evaluated in a small stand-in for the
// audio-worklet global scope and driven with 128-frame render quanta.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../ui/pcm-worklet.js", import.meta.url), "utf8");
const QUANTUM = 128;

// Evaluates the module in a fresh scope with the given context rate. The
// port transfers like a real message port: the posted buffer is detached
// from the processor and the page gets its own.
function loadWorklet(sampleRate) {
  const registered = [];
  const posted = [];
  class AudioWorkletProcessor {
    constructor() {
      this.port = {
        postMessage(message, transfer) {
          posted.push({ message, transfer, received: structuredClone(message, { transfer }) });
        },
      };
    }
  }
  const scope = vm.createContext({
    AudioWorkletProcessor,
    sampleRate,
    registerProcessor: (name, processorClass) => registered.push({ name, processorClass }),
  });
  vm.runInContext(SOURCE, scope, { filename: "pcm-worklet.js" });
  assert.equal(registered.length, 1);
  const processor = new registered[0].processorClass();
  return { name: registered[0].name, processor, posted, scope };
}

// Feeds `blocks` quanta whose samples come from sample(index within the
// whole run). Like the platform, it reuses one block buffer throughout.
function feed(processor, blocks, sample, start = 0) {
  const block = new Float32Array(QUANTUM);
  for (let b = 0; b < blocks; b++) {
    for (let i = 0; i < QUANTUM; i++) block[i] = sample(start + b * QUANTUM + i);
    assert.equal(processor.process([[block]], [[new Float32Array(QUANTUM)]], {}), true);
  }
}

const samplesOf = (post) => new Int16Array(post.received);

test("registers PCMWorklet as pcm-worklet with its initial fields", () => {
  for (const [rate, threshold] of [[48000, 4800], [44100, 4410], [16000, 1600], [8000, 800]]) {
    const { name, processor } = loadWorklet(rate);
    assert.equal(name, "pcm-worklet");
    assert.equal(processor.constructor.name, "PCMWorklet");
    assert.equal(processor.targetRate, 16000);
    assert.ok(Array.isArray(processor.buffer) && processor.buffer.length === 0);
    assert.equal(processor.bufferedSamples, 0);
    assert.equal(processor.flushThreshold, threshold, `${rate} Hz`);
  }
});

test("a chunk closes on the first whole block that reaches about 100 ms", () => {
  const table = [
    // rate, blocks per chunk, source samples, output samples, bytes
    [48000, 38, 4864, 1621, 3242],
    [44100, 35, 4480, 1625, 3250],
    [16000, 13, 1664, 1664, 3328],
    [8000, 7, 896, 1792, 3584],
  ];
  for (const [rate, blocks, source, samples, bytes] of table) {
    const label = `${rate} Hz`;
    const { processor, posted } = loadWorklet(rate);
    feed(processor, blocks - 1, () => 0.25);
    assert.equal(posted.length, 0, `${label}: nothing before the threshold`);
    assert.equal(processor.bufferedSamples, source - QUANTUM, label);
    feed(processor, 1, () => 0.25);
    assert.equal(posted.length, 1, label);
    assert.equal(processor.bufferedSamples, 0, label);
    assert.equal(processor.buffer.length, 0, label);

    const { message, transfer, received } = posted[0];
    assert.equal(received.byteLength, bytes, label);
    assert.equal(samplesOf(posted[0]).length, samples, label);
    assert.equal(transfer.length, 1, `${label}: the buffer is transferred`);
    assert.equal(transfer[0], message, label);
    assert.equal(message.byteLength, 0, `${label}: the processor gave its buffer away`);

    // The next chunk starts from scratch and is just as long.
    feed(processor, blocks, () => -0.25);
    assert.equal(posted.length, 2, label);
    assert.equal(posted[1].received.byteLength, bytes, label);
  }
});

test("samples are little-endian 16-bit, first sample's low byte first", () => {
  const { processor, posted } = loadWorklet(16000);
  feed(processor, 13, (i) => (i === 0 ? 1.0 : i === 1 ? -1.5 : 0));
  assert.deepEqual([...new Uint8Array(posted[0].received, 0, 4)], [0xff, 0x7f, 0x00, 0x80]);
});

test("float samples convert with x32767, halves toward +inf, clamp last, NaN as 0", () => {
  const { processor } = loadWorklet(16000);
  const cases = [
    [1.0, 32767],
    [-1.0, -32767],
    [0.5, 16384], // 16383.5
    [-0.5, -16383], // -16383.5
    [1.5, 32767],
    [-1.5, -32768],
    [NaN, 0],
    [0, 0],
    [-0, 0],
    [Infinity, 32767],
    [-Infinity, -32768],
    [-1.00002, -32768],
    [-1.00001, -32767],
    [0.25, 8192], // 8191.75
    [-0.25, -8192], // -8191.75
  ];
  const out = processor.floatToInt16(Float32Array.from(cases, ([x]) => x));
  assert.equal(out.constructor.name, "Int16Array");
  assert.deepEqual([...out], cases.map(([, y]) => y));
});

test("at 16 kHz samples pass one to one through process, first channel only", () => {
  const { processor, posted } = loadWorklet(16000);
  const values = [1.0, -1.0, 0.5, -0.5, 1.5, -1.5, NaN, 0];
  const expected = [32767, -32767, 16384, -16383, 32767, -32768, 0, 0];
  const block = new Float32Array(QUANTUM);
  const other = new Float32Array(QUANTUM).fill(0.9);
  for (let b = 0; b < 13; b++) {
    for (let i = 0; i < QUANTUM; i++) block[i] = values[(b * QUANTUM + i) % values.length];
    processor.process([[block, other], [other]], [], {});
  }
  const out = samplesOf(posted[0]);
  assert.equal(out.length, 1664);
  out.forEach((v, i) => assert.equal(v, expected[i % expected.length], `sample ${i}`));
});

test("at 48 kHz each output is the mean of 3 source samples; the chunk's last sample is dropped", () => {
  let seed = 7;
  const rand = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) | 0) >>> 0) / 2 ** 32;
  const source = Float32Array.from({ length: 4864 }, () => rand() * 2 - 1);
  const { processor, posted } = loadWorklet(48000);
  feed(processor, 38, (i) => source[i]);
  const out = samplesOf(posted[0]);
  assert.equal(out.length, 1621);
  for (let i = 0; i < 1621; i++) {
    const mean = (source[3 * i] + source[3 * i + 1] + source[3 * i + 2]) / 3;
    assert.equal(out[i], Math.round(mean * 32767), `sample ${i}`);
  }

  // Only the dropped sample differs: the chunk comes out the same.
  const loud = loadWorklet(48000);
  feed(loud.processor, 38, (i) => (i === 4863 ? 1.0 : source[i]));
  assert.deepEqual(samplesOf(loud.posted[0]), out);
});

test("at 44.1 kHz windows hold 2 or 3 samples (397 and 1,228) and the last 2 are dropped", () => {
  // Alternating 1, 0: a window of 2 averages 1/2, one of 3 averages 1/3 or 2/3.
  const alternating = (i) => (i % 2 === 0 ? 1 : 0);
  const { processor, posted } = loadWorklet(44100);
  feed(processor, 35, alternating);
  const out = samplesOf(posted[0]);
  assert.equal(out.length, 1625);
  const count = (values) => out.filter((v) => values.includes(v)).length;
  assert.equal(count([16384]), 397);
  assert.equal(count([10922, 21845]), 1228);
  assert.equal(count([16384, 10922, 21845]), 1625);

  const tail = (changed) => {
    const w = loadWorklet(44100);
    feed(w.processor, 35, (i) => (changed.includes(i) ? -1 : alternating(i)));
    return samplesOf(w.posted[0]);
  };
  assert.deepEqual(tail([4478, 4479]), out, "the last two source samples are not used");
  assert.notEqual(tail([4477]).at(-1), out.at(-1), "the third-last is in the last window");
});

test("windows restart at each chunk: nothing carries over between chunks", () => {
  const { processor, posted } = loadWorklet(44100);
  feed(processor, 35, () => 1);
  feed(processor, 35, () => 0, 35 * QUANTUM);
  assert.ok(samplesOf(posted[0]).every((v) => v === 32767));
  assert.ok(samplesOf(posted[1]).every((v) => v === 0));
});

test("at 8 kHz every source sample comes out once, each preceded by a 0", () => {
  const value = (i) => Math.fround(((i % 200) + 1) / 256);
  const { processor, posted } = loadWorklet(8000);
  feed(processor, 7, value);
  const out = samplesOf(posted[0]);
  assert.equal(out.length, 1792);
  for (let k = 0; k < 896; k++) {
    assert.equal(out[2 * k], 0, `empty window ${2 * k}`);
    assert.equal(out[2 * k + 1], Math.round(value(k) * 32767), `source sample ${k}`);
  }
});

test("with no input connected, process buffers and posts nothing and returns true", () => {
  const { processor, posted } = loadWorklet(48000);
  for (const inputs of [[], [[]], [undefined]]) {
    for (let k = 0; k < 50; k++) assert.equal(processor.process(inputs, [], {}), true);
  }
  assert.equal(processor.bufferedSamples, 0);
  assert.equal(processor.buffer.length, 0);
  assert.equal(posted.length, 0);
  // A source connected later is buffered from its first block on.
  feed(processor, 38, () => 0.5);
  assert.equal(posted.length, 1);
});
