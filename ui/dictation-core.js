// What becomes of a take: pure decisions over plain records. Nothing here
// touches the page, storage, the network, a clock or the host, so the
// wiring can be tested apart from them.
//
// The guarantee these rules keep: a finished take never ends silently.
// Recognised text is always cleaned and inserted, audio without text ends in
// a message, and a failed clean-up leaves the raw words on screen.

export const WIDGET_DEFAULTS = Object.freeze({
  language: "auto",
  tone: "email",
  pack: "generic",
});

const TRANSCRIBE_ERROR = "Transcribe error";
const NOTHING_HEARD = "Didn't catch that \u2014 try again.";
const CLEANUP_FAILED = "Cleanup failed: ";
const CLEANUP_EMPTY = "Cleanup returned nothing.";

// White space and line ends trimmed from the ends of a text: ASCII space,
// tab, LF, CR, VT, FF, the byte-order mark, the line and paragraph
// separators and every Unicode space separator (Zs, which includes U+00A0).
// Written out rather than left to String.prototype.trim so the set does not
// depend on the engine's idea of white space; U+0085 and U+180E stay.
const EDGE_SPACE = /^[\t\n\v\f\r\ufeff\u2028\u2029\p{Zs}]$/u;

function trimText(text) {
  let start = 0;
  let end = text.length;
  while (start < end && EDGE_SPACE.test(text[start])) start++;
  while (end > start && EDGE_SPACE.test(text[end - 1])) end--;
  return text.slice(start, end);
}

export function resolveTranscript({ finals = [], lastPartial = "" } = {}) {
  const joined = trimText((finals ?? []).join(" "));
  if (joined !== "") return { transcript: joined, source: "final" };
  const partial = trimText(lastPartial == null ? "" : String(lastPartial));
  if (partial !== "") return { transcript: partial, source: "partial" };
  return { transcript: "", source: "none" };
}

export function decideStopAction({
  finals = [],
  lastPartial = "",
  framesSent = 0,
  hadException = false,
  exceptionMessage = "",
} = {}) {
  // Text recognised before an exception still counts.
  const { transcript, source } = resolveTranscript({ finals, lastPartial });
  if (transcript !== "") return { action: "cleanup", transcript, source };
  if (hadException) return { action: "error", message: exceptionMessage || TRANSCRIBE_ERROR };
  // Audio went out but nothing came back: say so rather than go idle.
  if (framesSent > 0) return { action: "error", message: NOTHING_HEARD };
  return { action: "idle" };
}

function cleanedText(cleaned) {
  if (typeof cleaned === "string") return cleaned;
  if (typeof cleaned === "number" || typeof cleaned === "boolean") return String(cleaned);
  // Absent, null, or a reply of the wrong shape: nothing to insert. An
  // object must not be pasted as "[object Object]".
  return "";
}

export function decideCleanupOutcome({ cleaned = "", error = null } = {}) {
  // The error wins even when a cleaned text came with it.
  const errorText = error == null ? "" : String(error);
  if (errorText !== "") {
    return { action: "error", keepTranscript: true, message: CLEANUP_FAILED + errorText };
  }
  const text = trimText(cleanedText(cleaned));
  if (text === "") return { action: "error", keepTranscript: true, message: CLEANUP_EMPTY };
  return { action: "insert", text };
}

// A summon never finishes a take; it starts one only when none is under way.
export function shouldStartOnSummon({ hasSession }) {
  return !hasSession;
}

// Nearest-rank percentile over the numeric, non-NaN elements of `values`.
export function percentile(values, p) {
  if (typeof p !== "number" || Number.isNaN(p)) return NaN;
  const numbers = Array.isArray(values) ? values.filter((v) => typeof v === "number" && !Number.isNaN(v)) : [];
  const n = numbers.length;
  if (n === 0) return NaN;
  numbers.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const rank = Math.ceil((p / 100) * n);
  const position = rank < 1 ? 1 : rank > n ? n : rank;
  return numbers[position - 1];
}

// Both thresholds are strict: a latency equal to one does not cross it.
export function latencyStatus(p95ms, { warn, fail } = {}) {
  if (p95ms > fail) return "fail";
  if (p95ms > warn) return "warn";
  return "pass";
}
