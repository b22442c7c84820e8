// Audio-worklet processor: turns the microphone's float blocks into ~100 ms
// chunks of 16 kHz mono signed 16-bit PCM and hands each chunk's buffer to
// the page over the node's port. Runs on the real-time audio thread, so the
// work per render quantum is a copy and, ten times a second, one resample.

// One float sample to a 16-bit sample. Math.round rounds a half toward
// positive infinity (16383.5 -> 16384, -16383.5 -> -16383) and, unlike
// floor(v + 0.5), does not round 0.49999999999999994 up. The clamp comes
// last because the platform's floats may exceed -1..1 on loud input.
function toInt16(x) {
  if (x !== x) return 0; // NaN
  const v = Math.round(x * 32767);
  return v > 32767 ? 32767 : v < -32768 ? -32768 : v;
}

class PCMWorklet extends AudioWorkletProcessor {
  constructor() {
    super();
    this.targetRate = 16000;
    this.buffer = [];
    this.bufferedSamples = 0;
    this.flushThreshold = Math.floor(sampleRate / 10);
  }

  process(inputs) {
    const input = inputs && inputs[0];
    const channel = input && input[0];
    // Nothing connected, or the source has stopped.
    if (!channel) return true;

    // The platform reuses its block buffers, so keep a copy.
    this.buffer.push(new Float32Array(channel));
    this.bufferedSamples += channel.length;

    if (this.bufferedSamples >= this.flushThreshold) {
      const joined = new Float32Array(this.bufferedSamples);
      let offset = 0;
      for (const block of this.buffer) {
        joined.set(block, offset);
        offset += block.length;
      }
      this.buffer = [];
      this.bufferedSamples = 0;
      const pcm = this.downsampleTo16k(joined, sampleRate);
      // Transferred, not copied: the page owns the buffer from here on.
      this.port.postMessage(pcm.buffer, [pcm.buffer]);
    }
    return true;
  }

  // Plain average over each output sample's window of source samples: the
  // only low-pass, with no state between chunks. Windows restart at each
  // chunk's first sample; source samples behind the last whole window are
  // dropped. Below 16 kHz some windows are empty and give 0.
  downsampleTo16k(input, inputRate) {
    if (inputRate === this.targetRate) return this.floatToInt16(input);
    const ratio = inputRate / this.targetRate;
    const length = input.length;
    const outLength = Math.floor(length / ratio);
    const out = new Int16Array(outLength);
    for (let i = 0; i < outLength; i++) {
      const start = Math.floor(i * ratio);
      const end = Math.min(Math.floor((i + 1) * ratio), length);
      let sum = 0;
      for (let j = start; j < end; j++) sum += input[j];
      out[i] = toInt16(sum / Math.max(1, end - start));
    }
    return out;
  }

  floatToInt16(input) {
    const out = new Int16Array(input.length);
    for (let i = 0; i < input.length; i++) out[i] = toInt16(input[i]);
    return out;
  }
}

registerProcessor("pcm-worklet", PCMWorklet);
