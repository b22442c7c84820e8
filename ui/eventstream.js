// AWS event-stream framing for the recognition WebSocket: one binary
// WebSocket message carries exactly one event-stream message.
//
// Layout (all integers unsigned big-endian):
//   total_len(4) headers_len(4) prelude_crc(4) headers payload message_crc(4)
// A header is: name_len(1) name(UTF-8) type(1) value(depends on type).

// Built once at load; every CRC below walks it a byte at a time.
const CRC_TABLE = new Uint32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[n] = c >>> 0;
}

// CRC-32 (IEEE 802.3 / gzip / PNG) of bytes[start, end). `previous` continues
// an earlier CRC the way zlib does, so crc32(b, 8, n, crc32(b, 0, 8, 0))
// equals crc32(b, 0, n, 0): the message CRC reuses the work already done on
// the prelude.
function crc32(bytes, start, end, previous) {
  const table = CRC_TABLE;
  let c = ~previous;
  // (c & 0xff) ^ b is (c ^ b) & 0xff for a byte b; this form measures
  // faster in the hot loop. Optional parameters slow it down, hence none.
  for (let i = start; i < end; i++) c = table[(c & 0xff) ^ bytes[i]] ^ (c >>> 8);
  return ~c >>> 0;
}

const utf8Encoder = new TextEncoder();
// Not fatal: malformed input becomes U+FFFD. ignoreBOM keeps a leading
// U+FEFF as part of the text instead of silently dropping it.
const utf8Decoder = new TextDecoder("utf-8", { ignoreBOM: true });

const TYPE_STRING = 7;
const MAX_NAME_BYTES = 0xff;
const MAX_VALUE_BYTES = 0xffff;

// Every header is written as a string header (type 7).
function encodeHeaders(headers) {
  const names = Object.keys(headers);
  const encoded = new Array(names.length * 2);
  let size = 0;
  for (let h = 0; h < names.length; h++) {
    const name = utf8Encoder.encode(names[h]);
    const value = utf8Encoder.encode(String(headers[names[h]]));
    // The length fields are one and two bytes wide; a longer field would
    // silently corrupt every header after it, so refuse to build the frame.
    if (name.length > MAX_NAME_BYTES) {
      throw new RangeError("event-stream header name exceeds 255 bytes");
    }
    if (value.length > MAX_VALUE_BYTES) {
      throw new RangeError("event-stream header value exceeds 65535 bytes");
    }
    encoded[2 * h] = name;
    encoded[2 * h + 1] = value;
    size += 4 + name.length + value.length;
  }
  const block = new Uint8Array(size);
  let o = 0;
  for (let h = 0; h < encoded.length; h += 2) {
    const name = encoded[h];
    const value = encoded[h + 1];
    block[o++] = name.length;
    block.set(name, o);
    o += name.length;
    block[o++] = TYPE_STRING;
    block[o++] = value.length >>> 8;
    block[o++] = value.length & 0xff;
    block.set(value, o);
    o += value.length;
  }
  return block;
}

function writeUint32(out, offset, value) {
  out[offset] = value >>> 24;
  out[offset + 1] = (value >>> 16) & 0xff;
  out[offset + 2] = (value >>> 8) & 0xff;
  out[offset + 3] = value & 0xff;
}

function readUint32(bytes, offset) {
  return (
    ((bytes[offset] << 24) | (bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) | bytes[offset + 3]) >>> 0
  );
}

function isArrayBuffer(value) {
  if (value instanceof ArrayBuffer) return true;
  // Buffers from another realm (a worker, a vm context) fail instanceof.
  const tag = Object.prototype.toString.call(value);
  return tag === "[object ArrayBuffer]" || tag === "[object SharedArrayBuffer]";
}

// Uint8Array view over the caller's bytes, never a copy; null when `value`
// holds no bytes at all.
function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (isArrayBuffer(value)) return new Uint8Array(value);
  return null;
}

function payloadBytes(payload) {
  if (payload === undefined || payload === null) return new Uint8Array(0);
  const bytes = asBytes(payload);
  if (bytes === null) throw new TypeError("event-stream payload must be bytes");
  return bytes;
}

// One allocation of the exact message size.
function frame(headerBlock, payload) {
  const headersLen = headerBlock.length;
  const totalLen = 16 + headersLen + payload.length;
  const out = new Uint8Array(totalLen);
  writeUint32(out, 0, totalLen);
  writeUint32(out, 4, headersLen);
  const preludeCrc = crc32(out, 0, 8, 0);
  writeUint32(out, 8, preludeCrc);
  out.set(headerBlock, 12);
  out.set(payload, 12 + headersLen);
  writeUint32(out, totalLen - 4, crc32(out, 8, totalLen - 4, preludeCrc));
  return out;
}

export function encodeEvent(headers, payload) {
  return frame(encodeHeaders(headers), payloadBytes(payload));
}

// The audio headers never change, so their 88-byte block is built once.
const AUDIO_HEADER_BLOCK = encodeHeaders({
  ":message-type": "event",
  ":event-type": "AudioEvent",
  ":content-type": "application/octet-stream",
});

export function encodeAudioEvent(chunk) {
  return frame(AUDIO_HEADER_BLOCK, payloadBytes(chunk));
}

// The single failure of decodeEvent; the caller drops the message.
const DECODE_FAILURE = "malformed event-stream message";

function malformed() {
  return new RangeError(DECODE_FAILURE);
}

function decodeText(bytes, start, end) {
  return utf8Decoder.decode(bytes.subarray(start, end));
}

function record(headers, name, value) {
  // Plain assignment to "__proto__" would change the record's prototype
  // (or be ignored) instead of recording the header.
  if (name === "__proto__") {
    Object.defineProperty(headers, name, { value, writable: true, enumerable: true, configurable: true });
  } else {
    headers[name] = value;
  }
}

export function decodeEvent(bytes) {
  const b = asBytes(bytes);
  if (b === null) throw malformed();
  const n = b.length;
  if (n < 8) throw malformed();
  const totalLen = readUint32(b, 0);
  const headersEnd = 12 + readUint32(b, 4);

  const headers = {};
  let o = 12;
  while (o < headersEnd) {
    if (o >= n) throw malformed();
    const nameLen = b[o++];
    if (o + nameLen >= n) throw malformed(); // the name and the type byte
    const name = decodeText(b, o, o + nameLen);
    o += nameLen;
    const type = b[o++];
    switch (type) {
      case 0:
        record(headers, name, true);
        break;
      case 1:
        record(headers, name, false);
        break;
      case 2:
        if (o + 1 > n) throw malformed();
        record(headers, name, (b[o] << 24) >> 24);
        o += 1;
        break;
      case 3:
        if (o + 2 > n) throw malformed();
        record(headers, name, (((b[o] << 8) | b[o + 1]) << 16) >> 16);
        o += 2;
        break;
      case 4:
        if (o + 4 > n) throw malformed();
        record(headers, name, (b[o] << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]);
        o += 4;
        break;
      case 5:
      case 8:
        if (o + 8 > n) throw malformed();
        o += 8;
        break;
      case 9:
        if (o + 16 > n) throw malformed();
        o += 16;
        break;
      case 6:
      case 7: {
        if (o + 2 > n) throw malformed();
        const len = (b[o] << 8) | b[o + 1];
        o += 2;
        if (o + len > n) throw malformed();
        if (type === 7) record(headers, name, decodeText(b, o, o + len));
        o += len;
        break;
      }
      default:
        // Types 10..255 carry no value; the next byte starts the next header.
        break;
    }
  }

  const start = headersEnd < n ? headersEnd : n;
  const limit = totalLen - 4 < n ? totalLen - 4 : n;
  const payload = b.subarray(start, limit > start ? limit : start);
  return { headers, payload };
}
