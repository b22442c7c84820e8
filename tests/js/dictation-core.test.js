import { test } from "node:test";
import assert from "node:assert/strict";
import * as core from "../../ui/dictation-core.js";

const {
  WIDGET_DEFAULTS,
  resolveTranscript,
  decideStopAction,
  decideCleanupOutcome,
  shouldStartOnSummon,
  percentile,
  latencyStatus,
} = core;

const NOTHING_HEARD = "Didn't catch that \u2014 try again.";

test("module exports exactly the seven names; defaults in their order", () => {
  assert.deepEqual(Object.keys(core).sort(), [
    "WIDGET_DEFAULTS",
    "decideCleanupOutcome",
    "decideStopAction",
    "latencyStatus",
    "percentile",
    "resolveTranscript",
    "shouldStartOnSummon",
  ]);
  assert.deepEqual(Object.entries(WIDGET_DEFAULTS), [
    ["language", "auto"],
    ["tone", "email"],
    ["pack", "generic"],
  ]);
});

test("resolveTranscript prefers the joined finals, falls back to the partial, else none", () => {
  const cases = [
    [{ finals: ["Hello there.", "How are you?"] }, "Hello there. How are you?", "final"],
    [{ finals: ["  a\t b ", " c  "], lastPartial: "ignored" }, "a\t b   c", "final"],
    [{ finals: ["   ", "\n"], lastPartial: "  the partial words  " }, "the partial words", "partial"],
    [{ finals: [], lastPartial: "" }, "", "none"],
    [{ finals: [" "], lastPartial: null }, "", "none"],
    [{ lastPartial: "only partial" }, "only partial", "partial"],
    [{}, "", "none"],
    [undefined, "", "none"],
  ];
  for (const [input, transcript, source] of cases) {
    assert.deepEqual(resolveTranscript(input), { transcript, source }, JSON.stringify(input));
  }
});

test("trimming removes exactly ASCII white space, BOM, U+2028/9 and the Zs separators", () => {
  const trimmed = [
    " ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\ufeff", "\u2028", "\u2029",
    "\u1680", "\u2000", "\u2005", "\u200a", "\u202f", "\u205f", "\u3000",
  ];
  for (const ch of trimmed) {
    const code = ch.codePointAt(0).toString(16);
    assert.equal(resolveTranscript({ finals: [`${ch}x${ch}y${ch}`] }).transcript, `x${ch}y`, `U+${code}`);
  }
  // Not white space by this rule: NEL, the Mongolian vowel separator (Cf
  // since Unicode 6.3), zero-width space, word joiner.
  for (const ch of ["\u0085", "\u180e", "\u200b", "\u2060"]) {
    const code = ch.codePointAt(0).toString(16);
    assert.deepEqual(resolveTranscript({ finals: [ch] }), { transcript: ch, source: "final" }, `U+${code}`);
  }
});

test("decideStopAction: any text is cleaned, else the exception, else a message or idle", () => {
  const cases = [
    [{ finals: ["hi"], hadException: true, exceptionMessage: "boom" }, { action: "cleanup", transcript: "hi", source: "final" }],
    [{ lastPartial: " half said ", framesSent: 3 }, { action: "cleanup", transcript: "half said", source: "partial" }],
    [{ hadException: true, exceptionMessage: "Rate exceeded", framesSent: 4 }, { action: "error", message: "Rate exceeded" }],
    [{ hadException: true, exceptionMessage: "", framesSent: 4 }, { action: "error", message: "Transcribe error" }],
    [{ hadException: true }, { action: "error", message: "Transcribe error" }],
    [{ finals: ["  "], framesSent: 1 }, { action: "error", message: NOTHING_HEARD }],
    [{ framesSent: 0 }, { action: "idle" }],
    [{}, { action: "idle" }],
    [undefined, { action: "idle" }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(decideStopAction(input), expected, JSON.stringify(input));
  }
});

test("decideCleanupOutcome: an error wins, empty text is reported, otherwise insert trimmed", () => {
  const failed = (message) => ({ action: "error", keepTranscript: true, message });
  const cases = [
    [{ error: "HTTP 502", cleaned: "text anyway" }, failed("Cleanup failed: HTTP 502")],
    [{ error: "network down" }, failed("Cleanup failed: network down")],
    [{ error: "" }, failed("Cleanup returned nothing.")],
    [{ error: "", cleaned: "ok" }, { action: "insert", text: "ok" }],
    [{ cleaned: " \n\u00a0 " }, failed("Cleanup returned nothing.")],
    [{ cleaned: null }, failed("Cleanup returned nothing.")],
    [{}, failed("Cleanup returned nothing.")],
    [undefined, failed("Cleanup returned nothing.")],
    [{ cleaned: "  Dear Sam,\n\nThanks.  " }, { action: "insert", text: "Dear Sam,\n\nThanks." }],
    [{ cleaned: 42 }, { action: "insert", text: "42" }],
    [{ cleaned: false }, { action: "insert", text: "false" }],
    // A reply of the wrong shape must not be pasted as "[object Object]".
    [{ cleaned: { text: "x" } }, failed("Cleanup returned nothing.")],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(decideCleanupOutcome(input), expected, JSON.stringify(input));
  }
});

test("shouldStartOnSummon starts a take only when none is under way", () => {
  assert.equal(shouldStartOnSummon({ hasSession: true }), false);
  assert.equal(shouldStartOnSummon({ hasSession: false }), true);
});

test("percentile uses the nearest rank over the numbers only", () => {
  const twenty = Array.from({ length: 20 }, (_, i) => 20 - i); // 20..1
  const cases = [
    [[], 50, NaN],
    [["1", null, undefined, NaN, {}], 50, NaN],
    [[3, 1, 2], 50, 2],
    [[1, NaN, "2", 3], 50, 1],
    [[10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 95, 10],
    [twenty, 95, 19],
    [[5], 0, 5],
    [[4, 2, 8], -10, 2],
    [[4, 2, 8], 100, 8],
    [[4, 2, 8], 250, 8],
    [[Infinity, 1, -Infinity], 50, 1],
    [[Infinity, 1, -Infinity], 100, Infinity],
    [[100, 20, 3], 34, 20], // numeric order, not text order
    [[1, 2, 3], NaN, NaN],
  ];
  for (const [values, p, expected] of cases) {
    const copy = [...values];
    assert.equal(percentile(values, p), expected, `${JSON.stringify(values)} at ${p}`);
    assert.deepEqual(values, copy, "the caller's list is left alone");
  }
});

test("latencyStatus crosses a threshold only when strictly above it", () => {
  const limits = { warn: 300, fail: 500 };
  const cases = [
    [0, "pass"],
    [300, "pass"],
    [301, "warn"],
    [500, "warn"],
    [501, "fail"],
    [NaN, "pass"],
    [Infinity, "fail"],
  ];
  for (const [p95, expected] of cases) assert.equal(latencyStatus(p95, limits), expected, String(p95));
});
