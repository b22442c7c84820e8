// Frames per second of our event-stream codec next to the AWS SDK's
// @smithy/eventstream-codec, in the same process and run.
//
//   node bench/codec/bench.mjs
//
// The SDK picks its CRC by environment: under Node it uses zlib's native
// crc32, in a browser bundle (what a web view would run) a JavaScript table
// CRC. The first table is the SDK as Node loads it; the second re-runs the
// same measurement in a child process resolving the SDK's "browser" build.
// Prints figures only; never fails on them.

import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { EventStreamCodec } from "@smithy/eventstream-codec";
import { fromUtf8, toUtf8 } from "@smithy/util-utf8";
import { decodeEvent, encodeAudioEvent, encodeEvent } from "../../ui/eventstream.js";

const ROUNDS = 5;
const ROUND_MS = 300;

const sdk = new EventStreamCodec(toUtf8, fromUtf8);

// One 48 kHz chunk: 1,621 samples of 16-bit PCM.
const chunk = new Uint8Array(3242);
let seed = 0x2545f491;
for (let i = 0; i < chunk.length; i++) {
  seed = (Math.imul(seed, 1103515245) + 12345) | 0;
  chunk[i] = seed >>> 24;
}
const sdkAudioHeaders = {
  ":message-type": { type: "string", value: "event" },
  ":event-type": { type: "string", value: "AudioEvent" },
  ":content-type": { type: "string", value: "application/octet-stream" },
};

// A partial-results TranscriptEvent as the streaming service sends it.
const transcriptJson = JSON.stringify({
  Transcript: {
    Results: [
      {
        Alternatives: [
          {
            Items: [
              { Content: "Please", EndTime: 1.23, StartTime: 0.86, Type: "pronunciation", VocabularyFilterMatch: false },
              { Content: "send", EndTime: 1.51, StartTime: 1.24, Type: "pronunciation", VocabularyFilterMatch: false },
              { Content: "the", EndTime: 1.62, StartTime: 1.52, Type: "pronunciation", VocabularyFilterMatch: false },
              { Content: "report", EndTime: 2.04, StartTime: 1.63, Type: "pronunciation", VocabularyFilterMatch: false },
              { Content: "by", EndTime: 2.19, StartTime: 2.05, Type: "pronunciation", VocabularyFilterMatch: false },
              { Content: "Friday", EndTime: 2.71, StartTime: 2.2, Type: "pronunciation", VocabularyFilterMatch: false },
            ],
            Transcript: "Please send the report by Friday",
          },
        ],
        ChannelId: "ch_0",
        EndTime: 2.71,
        IsPartial: true,
        ResultId: "4d4c27a5-6a3b-4d0e-9f9c-5f2b8f1c2a77",
        StartTime: 0.86,
      },
    ],
  },
});
const transcriptFrame = encodeEvent(
  { ":message-type": "event", ":event-type": "TranscriptEvent", ":content-type": "application/json" },
  new TextEncoder().encode(transcriptJson),
);
// As the page receives it from the WebSocket.
const transcriptBuffer = transcriptFrame.slice().buffer;

let sink = 0;

function rate(fn) {
  const deadline = performance.now() + ROUND_MS;
  let frames = 0;
  let now;
  do {
    for (let k = 0; k < 64; k++) sink ^= fn().byteLength | 0;
    frames += 64;
    now = performance.now();
  } while (now < deadline);
  return frames / ((now - deadline + ROUND_MS) / 1000);
}

// Alternate the two sides each round so drift hits both alike; keep the best.
function compare(ours, theirs) {
  for (let k = 0; k < 2000; k++) {
    sink ^= ours().byteLength;
    sink ^= theirs().byteLength;
  }
  let bestOurs = 0;
  let bestTheirs = 0;
  for (let r = 0; r < ROUNDS; r++) {
    bestOurs = Math.max(bestOurs, rate(ours));
    bestTheirs = Math.max(bestTheirs, rate(theirs));
  }
  return { ours: bestOurs, theirs: bestTheirs };
}

function row(label, { ours, theirs }) {
  const f = (x) => Math.round(x).toLocaleString("en-US").padStart(12);
  console.log(`${label.padEnd(34)}${f(ours)}${f(theirs)}${(ours / theirs).toFixed(2).padStart(9)}`);
}

function measure(title) {
  console.log(title);
  console.log(`${"".padEnd(34)}${"ours f/s".padStart(12)}${"SDK f/s".padStart(12)}${"ours/SDK".padStart(9)}`);
  row(
    "encodeAudioEvent, 3,242-byte chunk",
    compare(
      () => encodeAudioEvent(chunk),
      () => sdk.encode({ headers: sdkAudioHeaders, body: chunk }),
    ),
  );
  row(
    `decodeEvent, ${transcriptFrame.length}-byte TranscriptEvent`,
    compare(
      () => decodeEvent(transcriptBuffer).payload,
      () => sdk.decode(transcriptFrame).body,
    ),
  );
}

if (process.argv[2] === "--browser-sdk") {
  measure("SDK browser build (JavaScript CRC-32), as a web view would run it:");
} else {
  console.log(`node ${process.version}, ${ROUNDS} rounds of ${ROUND_MS} ms per side, best round`);
  measure("SDK as Node loads it (zlib's native CRC-32):");
  console.log("");
  const child = spawnSync(
    process.execPath,
    ["--conditions=browser", fileURLToPath(import.meta.url), "--browser-sdk"],
    { stdio: "inherit" },
  );
  if (child.status !== 0) console.log("(browser-build run did not complete)");
}
if (sink === 0.5) console.log(sink); // keeps the work observable
