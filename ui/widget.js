// The widget page's script: the state shown in the header and the controls of the page.
// The host installs its IPC object, window.__VORNELL__, before any module of the page runs.

import { encodeAudioEvent, decodeEvent } from './eventstream.js';
import { decideStopAction, decideCleanupOutcome, shouldStartOnSummon, WIDGET_DEFAULTS } from './dictation-core.js';

// ---------------------------------------------------------------------------
// Page elements, looked up once: the page is loaded once and lives as long as the process.

const statusEl = document.getElementById('status');
const liveEl = document.getElementById('live');

// ---------------------------------------------------------------------------
// States. The body's data-state drives the mic button's look through the style sheet;
// setState is the only writer of data-state and of the status line.

const STATE_LABELS = {
  idle: 'Ctrl+Shift+Space anywhere',
  listening: 'Listening… click mic to finish',
  cleaning: 'Polishing…',
  inserted: 'Inserted ✓',
  error: 'Error',
};

// Exported only so that the page tests can drive the states of the loaded page.
export function setState(state, message) {
  document.body.dataset.state = state;
  statusEl.classList.toggle('err', state === 'error');
  statusEl.textContent = message != null && message !== '' ? String(message) : STATE_LABELS[state];
}

// ---------------------------------------------------------------------------
// Controls.

// Hiding leaves everything else as it is, so a running take keeps recording while hidden.
function wireClose() {
  document.getElementById('close').addEventListener('click', () => {
    window.__VORNELL__.invoke('hide_widget').catch(() => {});
  });
}

// ---------------------------------------------------------------------------
// Cloud service requests. Every address is the base address followed directly by the path.
// No request has a time limit of its own and none is retried; a failure rejects with an Error
// whose message is the failure's text.

function bearerHeaders(apiKey) {
  return { Authorization: `Bearer ${apiKey}`, 'Content-Type': 'application/json' };
}

// The body is read as JSON whatever the status, so a reply that is not JSON (an error page, an
// empty body) fails with the web view's own parse error, and no reply with its network error.
async function post(server, path, headers, body) {
  const response = await fetch(`${server}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
  const data = await response.json();
  return { refused: !response.ok, status: response.status, data };
}

const said = (value) => typeof value === 'string' && value !== '';

// A refused reply of the session and clean-up requests fails with the service's own words.
async function postWithKey(server, apiKey, path, body) {
  const { refused, status, data } = await post(server, path, bearerHeaders(apiKey), body);
  if (refused) {
    throw new Error(said(data?.message) ? data.message : said(data?.error) ? data.error : `HTTP ${status}`);
  }
  return data;
}

export async function requestTranscribeSession(server, apiKey, language) {
  return (await postWithKey(server, apiKey, '/api/v1/transcribe-session', { language: String(language) }))?.url;
}

export async function requestCleanup(server, apiKey, transcript, tone, language, pack) {
  const body = { transcript: String(transcript), tone: String(tone), language: String(language), pack: String(pack) };
  return (await postWithKey(server, apiKey, '/api/v1/cleanup', body))?.cleaned;
}

// The exchange carries no key of its own, also when one is set; what a refusal means is the
// caller's to say.
export async function requestConnectExchange(server, token) {
  const { refused, data } = await post(server, '/api/connect/exchange',
    { 'Content-Type': 'application/json' }, { token: String(token) });
  return { refused, key: data?.key };
}

export function openServicePage(server, path) {
  window.open(`${server}${path}`, '_blank');
}

// ---------------------------------------------------------------------------
// Settings. Everything but the API key persists as JSON in local storage; the shell keeps the
// key in the system's credential store and hands it over at load.

// The default cloud service; the build may put another https address without path here.
export const CLOUD = 'https://vornell.app';
// Live keys of the service begin with this; a connect code never does.
export const LIVE_KEY_PREFIX = 'qb_live_';
export const DEFAULTS = Object.freeze({ server: CLOUD, apiKey: '', ...WIDGET_DEFAULTS });

const STORAGE_ITEM = 'quillbrae';
const OWN_FIELDS = Object.keys(DEFAULTS);
const LISTS = ['language', 'pack', 'tone'];
const CONNECTED = 'Connected ✓';
const NETWORK_FAILED = 'Couldn\'t connect — check your network.';
const CODE_REFUSED = 'That code is invalid or expired — get a fresh one.';

// Read by the take for every request; keys of the stored JSON that the page does not know ride
// along behind the five fields and are written back on every save.
export const settings = { ...DEFAULTS };

// A key that an earlier release left in the stored JSON stays there until the credential store
// has taken a key, so that a store that fails cannot cost the user the key.
let legacyKeyInStorage = '';

const settingsEl = document.getElementById('settings');
const serverEl = document.getElementById('server');
const apiKeyEl = document.getElementById('apiKey');

const invoke = (...call) => window.__VORNELL__.invoke(...call);

// White space and line ends at both ends, the same set that the decision core trims.
const EDGE_SPACE = /^[\t\n\v\f\r\ufeff\u2028\u2029\p{Zs}]+|[\t\n\v\f\r\ufeff\u2028\u2029\p{Zs}]+$/gu;
const trimText = (text) => text.replace(EDGE_SPACE, '');

// An item that is missing, not JSON or not a JSON object counts as no item: the page starts from
// the defaults and leaves the item alone until a setting changes.
function readStored() {
  let parsed;
  try {
    parsed = JSON.parse(localStorage.getItem(STORAGE_ITEM) ?? '{}');
  } catch {
    return {};
  }
  return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
}

// Defined rather than assigned, so that a stored key such as "__proto__" stays a plain member.
function put(record, key, value) {
  Object.defineProperty(record, key, { value, writable: true, enumerable: true, configurable: true });
}

// Earlier releases saved this development address as their default server.
const DEV_SERVER = /^https?:\/\/localhost(:[0-9]+)?$/;

export function healDevServer(record) {
  if (typeof record.server === 'string' && DEV_SERVER.test(record.server)) record.server = CLOUD;
}

const reportStoreFailure = (text) => setState('error', String(text));

// The key is in use at once; the page does not wait for the store to keep it.
function keepKey(key) {
  settings.apiKey = key;
  return awaitAnswer(invoke('set_api_key', { key })).then(() => {
    if (legacyKeyInStorage === '') return;
    legacyKeyInStorage = '';
    saveSettings();
  }, reportStoreFailure);
}

export async function loadSettings(carried = null) {
  const stored = readStored();
  for (const [key, value] of Object.entries(stored)) put(settings, key, value);
  healDevServer(settings);
  if (carried) {
    useCarriedSettings(carried, stored);
  } else if (said(stored.apiKey)) {
    legacyKeyInStorage = stored.apiKey;
    // In use at once, without waiting for the store, which may first ask the user to unlock it;
    // the stored JSON keeps the key until the store has taken it.
    keepKey(stored.apiKey);
  } else {
    try {
      const key = await invoke('get_api_key');
      settings.apiKey = typeof key === 'string' ? key : '';
    } catch (text) {
      settings.apiKey = '';
      reportStoreFailure(text);
    }
  }
  for (const id of LISTS) document.getElementById(id).value = settings[id];
  serverEl.value = settings.server;
  apiKeyEl.value = settings.apiKey;
}

// Written member by member, so the five fields lead in their order whatever the other keys are.
export function saveSettings() {
  const members = [['server', settings.server]];
  if (legacyKeyInStorage !== '') members.push(['apiKey', legacyKeyInStorage]);
  for (const key of ['language', 'tone', 'pack']) members.push([key, settings[key]]);
  for (const key of Object.keys(settings)) if (!OWN_FIELDS.includes(key)) members.push([key, settings[key]]);
  const text = members.map(([key, value]) => `${JSON.stringify(key)}:${JSON.stringify(value)}`).join(',');
  localStorage.setItem(STORAGE_ITEM, `{${text}}`);
}

const isConnectCode = (text) => text !== '' && !text.startsWith(LIVE_KEY_PREFIX) && text.includes('.');

// The API-key field takes a key, or a connect code from the service's connect page that is
// exchanged for one; a failed exchange leaves the key in use and the field as they were.
export async function exchangeConnectCode() {
  const text = trimText(apiKeyEl.value);
  if (!isConnectCode(text)) {
    keepKey(text);
    saveSettings();
    return;
  }
  let reply;
  try {
    reply = await awaitAnswer(requestConnectExchange(settings.server, text));
  } catch {
    setState('error', NETWORK_FAILED);
    return;
  }
  if (reply.refused || !said(reply.key)) {
    setState('error', CODE_REFUSED);
    return;
  }
  apiKeyEl.value = reply.key;
  keepKey(reply.key);
  saveSettings();
  setState('idle', CONNECTED);
}

// The field keeps what the user typed; the record takes it trimmed, less one trailing slash.
function changeServer() {
  let server = trimText(serverEl.value);
  if (server.endsWith('/')) server = server.slice(0, -1);
  settings.server = server === '' ? DEFAULTS.server : server;
  saveSettings();
}

function wireGear() {
  document.getElementById('gear').addEventListener('click', () => {
    settingsEl.style.display = settingsEl.style.display === 'block' ? 'none' : 'block';
  });
}

function wireSettings() {
  for (const id of LISTS) {
    const list = document.getElementById(id);
    list.addEventListener('change', () => {
      settings[id] = list.value;
      saveSettings();
    });
  }
  serverEl.addEventListener('change', changeServer);
  apiKeyEl.addEventListener('change', exchangeConnectCode);
  for (const [id, path] of [['connectLink', '/connect'], ['dashLink', '/dashboard']]) {
    document.getElementById(id).addEventListener('click', (event) => {
      event.preventDefault();
      openServicePage(settings.server, path);
    });
  }
}

// ---------------------------------------------------------------------------
// The take: one dictation, from a summon or a mic click to the cleaned words pasted into the
// application that has focus. The microphone runs through the worklet, each chunk goes out as
// one audio frame on the recognition socket, and the words come back as they are recognised.
// A stop ends the stream, waits for the last results, lets the decision core choose the outcome
// and carries it through clean-up and insert.

const CONNECT_TIMEOUT_MS = 8000;
const FLUSH_WAIT_MS = 700;
const INSERTED_FLASH_MS = 700;

const FIRST_RUN = 'First time? Tap “Get your key” to set up.';
const CONNECTING = 'Connecting…';

// The take record while a take exists (from the socket's creation until its teardown).
let session = null;
// Set while a stop runs, from its first step to its decision, so that a stop is single.
let finishing = false;
// The start under way, until it reaches listening, fails or is given up.
let starting = null;

// What the waits of a start reject with once it is given up.
const GIVEN_UP = Symbol('given up');

// The host rejects with a plain string; the web view and the cloud client with errors.
function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function setLive(text) {
  liveEl.textContent = text;
}

// Releases a take's resources in teardown's order. Fields are cleared as they go, so a second
// call releases nothing twice.
function release(held) {
  if (held.workletNode) {
    const node = held.workletNode;
    held.workletNode = null;
    try { node.port.close(); } catch { /* the node goes with the context anyway */ }
    try { node.disconnect(); } catch { /* as above */ }
  }
  if (held.stream) {
    const stream = held.stream;
    held.stream = null;
    for (const track of stream.getTracks()) track.stop();
  }
  if (held.audioContext) {
    const context = held.audioContext;
    held.audioContext = null;
    try { context.close().catch(() => {}); } catch { /* already closed */ }
  }
  if (held.ws) {
    const ws = held.ws;
    held.ws = null;
    if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
  }
}

// The audio graph of the next take, made ahead while no take runs: an audio context with the
// worklet module added and its node made, suspended, so that a start only opens the microphone,
// connects it and resumes. Each graph serves one take and is closed with it, so no audio of a
// take reaches the next one; the microphone is opened by the take alone.
let nextGraph = null;
let nextGraphTimer = null;
// After a take, the next graph is made once the take's clean-up and paste have had the page.
const GRAPH_AHEAD_DELAY_MS = 1500;

function makeGraph() {
  const audioContext = new AudioContext();
  // Suspended at once: a graph waiting for its take renders nothing.
  audioContext.suspend().catch(() => {});
  const node = audioContext.audioWorklet.addModule('pcm-worklet.js')
    // No output: WebKitGTK counts a node with one as a playing source of its context, which then
    // outlives its close.
    .then(() => new AudioWorkletNode(audioContext, 'pcm-worklet', { numberOfOutputs: 0 }));
  node.catch(() => {});
  return { audioContext, node };
}

function prepareNextGraph() {
  clearTimeout(nextGraphTimer);
  nextGraphTimer = null;
  // A graph that cannot be made now is made by the start, which then shows the failure.
  try {
    if (!nextGraph) nextGraph = makeGraph();
  } catch {
    nextGraph = null;
  }
}

function prepareNextGraphLater() {
  clearTimeout(nextGraphTimer);
  nextGraphTimer = setTimeout(prepareNextGraph, GRAPH_AHEAD_DELAY_MS);
}

// The graph made ahead, or a new one when none is ready; from now on it is the start's.
function takeGraph() {
  clearTimeout(nextGraphTimer);
  nextGraphTimer = null;
  const graph = nextGraph ?? makeGraph();
  nextGraph = null;
  return graph;
}

function teardown() {
  if (!session) return;
  const take = session;
  release({ ...take });
  session = null;
  prepareNextGraphLater();
  endFlushWait?.();
  // A start still waiting for this take's socket to open is over now.
  if (starting && starting.take === take) starting.giveUp();
}

// What a step of the start yields is held by the start the moment it arrives, so that a start
// that is failing or given up meanwhile releases it too, however late it comes.
function acquire(start, promise, keep) {
  promise.then((value) => {
    keep(value);
    if (start.over) release(start.held);
  }, () => {});
  return Promise.race([promise, start.gaveUp]);
}

// The start's audio, once the session is granted: the microphone, then the audio graph made
// ahead (or a new one), which the microphone's source joins before the context resumes.
async function openAudio(start) {
  const { held } = start;
  const stream = await acquire(start, navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    video: false,
  }), (value) => { held.stream = value; });
  if (start.over) throw GIVEN_UP;
  const graph = takeGraph();
  held.audioContext = graph.audioContext;
  await acquire(start, graph.node, (node) => { held.workletNode = node; });
  if (start.over) throw GIVEN_UP;
  held.audioContext.createMediaStreamSource(stream).connect(held.workletNode);
  takesOnProcess += 1;
  // Not awaited: the chunks that follow the resume are what the take waits for.
  held.audioContext.resume().catch(() => {});
}

function waitForOpen(start, ws) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      fn(value);
    };
    ws.addEventListener('open', () => settle(resolve), { once: true });
    // The socket's error handler serves this wait alone; after the open it changes nothing.
    ws.addEventListener('error', () => settle(reject, new Error('Transcribe connection failed')), { once: true });
    // Never cancelled: firing after the open or a failure, it finds the wait settled.
    setTimeout(() => settle(reject, new Error('Connection timeout')), CONNECT_TIMEOUT_MS);
    start.gaveUp.catch(() => settle(reject, GIVEN_UP));
  });
}

async function startDictation() {
  if (!settings.apiKey) {
    document.getElementById('settings').style.display = 'block';
    setState('error', FIRST_RUN);
    return;
  }
  let giveUp;
  const start = {
    over: false,
    take: null,
    held: { workletNode: null, stream: null, audioContext: null, ws: null },
    gaveUp: new Promise((_, reject) => { giveUp = () => reject(GIVEN_UP); }),
    giveUp: () => {
      start.over = true;
      giveUp();
    },
  };
  start.gaveUp.catch(() => {});
  starting = start;
  setState('cleaning', CONNECTING);
  try {
    // The microphone opens only for a granted session: a refused key or an unreachable server
    // never touches it.
    const url = await Promise.race([
      requestTranscribeSession(settings.server, settings.apiKey, settings.language),
      start.gaveUp,
    ]);
    await openAudio(start);
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    start.held.ws = ws;
    const { workletNode, stream, audioContext } = start.held;
    const take = {
      ws,
      audioContext,
      stream,
      workletNode,
      finals: [],
      lastPartial: '',
      framesSent: 0,
      hadException: false,
      exceptionMessage: '',
    };
    start.take = take;
    session = take;
    await waitForOpen(start, ws);
    workletNode.port.onmessage = (event) => onChunk(take, event.data);
    ws.onmessage = (event) => onFrame(take, event.data);
    starting = null;
    setState('listening');
  } catch (error) {
    start.giveUp();
    if (start.take) {
      if (session === start.take) teardown();
    } else {
      release(start.held);
    }
    if (starting === start) starting = null;
    prepareNextGraphLater();
    if (error === GIVEN_UP) {
      // Nothing was recorded; the page leaves "Connecting…" unless something else wrote since.
      if (document.body.dataset.state === 'cleaning' && statusEl.textContent === CONNECTING) setState('idle');
      return;
    }
    setState('error', failureText(error));
  }
}

function onChunk(take, chunk) {
  if (session !== take || take.ws.readyState !== WebSocket.OPEN) return;
  take.ws.send(encodeAudioEvent(new Uint8Array(chunk)));
  take.framesSent += 1;
}

const utf8 = new TextDecoder();

function onFrame(take, data) {
  if (session !== take) return;
  let headers;
  let payload;
  try {
    const message = decodeEvent(data);
    headers = message.headers;
    payload = JSON.parse(utf8.decode(message.payload));
  } catch {
    return;
  }
  if (headers[':message-type'] === 'exception') {
    take.hadException = true;
    const message = payload?.Message;
    take.exceptionMessage = message == null || message === '' ? 'Transcribe error' : String(message);
    stopDictation();
    return;
  }
  const results = payload?.Transcript?.Results;
  if (!Array.isArray(results)) return;
  for (const result of results) {
    const text = result?.Alternatives?.[0]?.Transcript;
    if (typeof text !== 'string' || text === '') continue;
    if (result.IsPartial === true) {
      take.lastPartial = [...take.finals, text].join(' ');
      setLive(take.lastPartial);
    } else {
      take.finals.push(text);
      setLive(take.finals.join(' '));
    }
  }
}

// Ends the end-of-stream wait early when Escape tears its take down; at most one stop waits.
let endFlushWait = null;

function flushWait() {
  return new Promise((resolve) => {
    endFlushWait = resolve;
    setTimeout(resolve, FLUSH_WAIT_MS);
  }).finally(() => { endFlushWait = null; });
}

async function stopDictation() {
  const take = session;
  if (!take || finishing) return;
  finishing = true;
  let decision;
  let cleanup = null;
  try {
    setState('cleaning');
    if (take.ws.readyState === WebSocket.OPEN) {
      take.ws.send(encodeAudioEvent(new Uint8Array(0)));
      await flushWait();
      // Escape ended the take during the wait: it ends without a decision, like an Escape
      // while recording, with no request and no paste.
      if (session !== take) return;
    }
    decision = decideStopAction(take);
    // The clean-up request leaves before the release: stopping the microphone holds the page's
    // thread for tens of milliseconds in WebKitGTK, which the request's round trip then covers.
    if (decision.action === 'cleanup') {
      cleanup = requestCleanup(settings.server, settings.apiKey, decision.transcript,
        settings.tone, settings.language, settings.pack);
      cleanup.catch(() => {});
    }
    teardown();
  } finally {
    finishing = false;
  }
  if (decision.action === 'idle') {
    setState('idle');
  } else if (decision.action === 'error') {
    setState('error', decision.message);
  } else {
    setLive(decision.transcript);
    await cleanUpAndInsert(decision.transcript, cleanup);
  }
}

async function cleanUpAndInsert(transcript, cleanup) {
  cleaningUp = true;
  try {
    const cleaned = await cleanup;
    const outcome = decideCleanupOutcome({ cleaned });
    if (outcome.action === 'error') {
      setLive(transcript);
      setState('error', outcome.message);
      return;
    }
    setLive(outcome.text);
    await invoke('insert_text', { text: outcome.text });
  } catch (error) {
    setLive(transcript);
    setState('error', decideCleanupOutcome({ error: failureText(error) }).message);
    return;
  } finally {
    cleaningUp = false;
    // Hidden meanwhile (an Escape during the clean-up): the page's last chance to be renewed.
    if (document.hidden) renewLater();
  }
  setState('inserted');
  flashing = true;
  setTimeout(() => {
    flashing = false;
    // A take under way owns the widget, a start that has no record yet included.
    if (session || starting || document.body.dataset.state !== 'inserted') return;
    invoke('hide_widget').catch(() => {});
    setLive('');
    setState('idle');
  }, INSERTED_FLASH_MS);
}

// WebKitGTK keeps every audio context that a microphone has fed, about 2.5 MB and a thread a
// take, until its web process ends. So a hidden page with nothing under way has itself loaded
// afresh in a new web process, which the host does only while the widget is hidden: at once
// when a few takes have added up, otherwise after a pause, so that a take right after the last
// one does not wait for the new page. What the page shows and holds goes over to the new page
// (the carrier below), so the renewal is invisible to the user.
const RENEW_AFTER_TAKES = 5;
const RENEW_WHEN_IDLE_MS = 2000;
// Takes whose microphone fed an audio context of this web process.
let takesOnProcess = 0;
// Set from the clean-up request until the insert has answered.
let cleaningUp = false;
// Set while the inserted flash runs, whose end hides the widget and empties the page.
let flashing = false;
let renewTimer = null;

function renewLater() {
  clearTimeout(renewTimer);
  renewTimer = null;
  if (takesOnProcess === 0) return;
  renewTimer = setTimeout(renewIfIdle, takesOnProcess >= RENEW_AFTER_TAKES ? 0 : RENEW_WHEN_IDLE_MS);
}

// A take, its clean-up and paste, the inserted flash, and answers that only this page can take
// still need the page.
const pageNeeded = () => session || starting || finishing || cleaningUp || flashing || awaitedAnswers > 0;

// Set from the carrier's storing until the host has answered; a page asks only once at a time.
let renewing = false;

async function renewIfIdle() {
  renewTimer = null;
  // Shown again meanwhile: the page is the user's, and the next hide asks again.
  if (!document.hidden || renewing) return;
  if (pageNeeded()) {
    renewTimer = setTimeout(renewIfIdle, RENEW_WHEN_IDLE_MS);
    return;
  }
  renewing = true;
  const carrier = carrierText();
  // A page that cannot hand over what it holds stays as it is.
  if (!(await storeCarrier(carrier))) {
    renewing = false;
    return;
  }
  // Whatever changed while the carrier was being stored is asked about again.
  if (!document.hidden || pageNeeded() || carrierText() !== carrier) {
    dropCarrier();
    renewing = false;
    renewLater();
    return;
  }
  const refused = () => {
    dropCarrier();
    renewing = false;
  };
  invoke('renew_page').then((renewed) => {
    if (renewed !== true) refused();
  }, refused);
}

function replayEntry() {
  const { body } = document;
  body.classList.remove('enter');
  void body.offsetWidth;
  body.classList.add('enter');
}

function onSummon() {
  replayEntry();
  if (shouldStartOnSummon({ hasSession: session !== null || starting !== null })) startDictation();
}

function onFinish() {
  if (session) stopDictation();
  else if (starting) starting.giveUp();
}

function wireTake() {
  document.getElementById('mic').addEventListener('click', () => {
    if (session) stopDictation();
    else if (starting) starting.giveUp();
    else startDictation();
  });
  // Every way the widget goes out of sight (the page's own hides, the host's, the window
  // manager's) ends here.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) renewLater();
  });
}

function wireEscape() {
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (starting) starting.giveUp();
    teardown();
    invoke('hide_widget').catch(() => {});
  });
}

// ===========================================================================
// The renewal's carrier: what the page shows and holds, handed from the page that asks to be
// renewed to the page that the host loads in its place: the state and the status line, the live
// text, the settings panel open or closed with each field as the user left it (committed or not,
// with the caret where it was), the settings record and the API key in use, also a key that the
// credential store refused or can no longer give.
//
// It travels in the page's session storage, which WebKitGTK keeps in memory only and for the
// view: it survives the end of the view's web process, and nothing of it reaches the disk (local
// storage does, below the data directory), so the key rests nowhere but in the credential store. The
// renewed page takes the carrier as it starts and removes it at once, so that a later reload (a
// lost web process) or a new run starts afresh; a renewal that the host refuses removes it too.

const CARRIER_ITEM = 'vornell:renewal';
const TEXT_FIELDS = ['server', 'apiKey'];
// Text fields typed into since their last change event: the user has not committed them yet.
const uncommitted = new Set();
// Answers (of the store, of a connect-code exchange) that this page waits for and a renewed one
// would never get.
let awaitedAnswers = 0;

function awaitAnswer(promise) {
  awaitedAnswers += 1;
  const answered = () => { awaitedAnswers -= 1; };
  promise.then(answered, answered);
  return promise;
}

function trackCommits() {
  for (const id of TEXT_FIELDS) {
    const field = document.getElementById(id);
    field.addEventListener('input', () => uncommitted.add(id));
    field.addEventListener('change', () => uncommitted.delete(id));
  }
}

function carrierNow() {
  const active = document.activeElement;
  const focus = TEXT_FIELDS.includes(active?.id)
    ? { id: active.id, start: active.selectionStart, end: active.selectionEnd, direction: active.selectionDirection }
    : null;
  return {
    state: document.body.dataset.state,
    status: statusEl.textContent,
    live: liveEl.textContent,
    liveScroll: liveEl.scrollTop,
    panel: settingsEl.style.display,
    fields: Object.fromEntries([...LISTS, ...TEXT_FIELDS].map((id) => [id, document.getElementById(id).value])),
    uncommitted: [...uncommitted],
    focus,
    // Entries, so that a stored key such as "__proto__" comes back as a plain member.
    settings: Object.entries(settings),
  };
}

const carrierText = () => JSON.stringify(carrierNow());

// Session storage reaches WebKit's network process asynchronously, and a web process ended right
// after a write loses it now and then (6 renewals in 120, measured). The network process tells
// every other document of the page about a change once it holds it, so a blank frame of the
// page's own is the witness: the carrier is safe once the frame has heard of it. True then;
// false when it cannot be stored or is not heard of in time, and nothing is left behind.
const CARRIER_STORED_WITHIN_MS = 2000;

function storeCarrier(text) {
  return new Promise((resolve) => {
    const witness = document.createElement('iframe');
    witness.hidden = true;
    document.body.append(witness);
    let timer = null;
    const settle = (stored) => {
      clearTimeout(timer);
      witness.remove();
      if (!stored) dropCarrier();
      resolve(stored);
    };
    try {
      const heard = witness.contentWindow;
      void heard.sessionStorage;
      heard.addEventListener('storage', (event) => {
        if (event.key === CARRIER_ITEM && event.newValue === text) settle(true);
      });
      timer = setTimeout(() => settle(false), CARRIER_STORED_WITHIN_MS);
      // An item that holds the same text already would not change, and nobody would hear of it.
      sessionStorage.removeItem(CARRIER_ITEM);
      sessionStorage.setItem(CARRIER_ITEM, text);
    } catch {
      settle(false);
    }
  });
}

function dropCarrier() {
  try {
    sessionStorage.removeItem(CARRIER_ITEM);
  } catch {
    // nothing was stored
  }
}

function takeCarrier() {
  let text = null;
  try {
    text = sessionStorage.getItem(CARRIER_ITEM);
  } catch {
    return null;
  }
  if (text === null) return null;
  dropCarrier();
  try {
    const carried = JSON.parse(text);
    return carried !== null && typeof carried === 'object' && Array.isArray(carried.settings) ? carried : null;
  } catch {
    return null;
  }
}

// The record as the page before had it, the key in use included: the store is not asked again,
// and the server is not healed, which is for a new run.
function useCarriedSettings(carried, stored) {
  for (const [key, value] of carried.settings) put(settings, key, value);
  legacyKeyInStorage = said(stored.apiKey) ? stored.apiKey : '';
}

// Synchronous, before the page's first frame, so that the renewed page never shows anything else.
function showCarried(carried) {
  setState(carried.state, carried.status);
  setLive(String(carried.live ?? ''));
  settingsEl.style.display = String(carried.panel ?? '');
  for (const id of [...LISTS, ...TEXT_FIELDS]) {
    if (typeof carried.fields?.[id] === 'string') document.getElementById(id).value = carried.fields[id];
  }
  liveEl.scrollTop = Number(carried.liveScroll) || 0;
}

// Once the controls are wired: the caret back where it was, and a field that the user left
// uncommitted is committed as it would have been, when it loses the focus still uncommitted.
function resumeEditing(carried) {
  for (const id of carried.uncommitted ?? []) {
    if (!TEXT_FIELDS.includes(id)) continue;
    const field = document.getElementById(id);
    uncommitted.add(id);
    field.addEventListener('blur', () => {
      if (uncommitted.has(id)) field.dispatchEvent(new Event('change'));
    }, { once: true });
  }
  const { focus } = carried;
  if (!focus || !TEXT_FIELDS.includes(focus.id)) return;
  const field = document.getElementById(focus.id);
  field.focus({ preventScroll: true });
  try {
    field.setSelectionRange(focus.start, focus.end, focus.direction);
  } catch {
    // a caret the field cannot take stays at its end
  }
}
// ===========================================================================

// ---------------------------------------------------------------------------
// Start-up: the page's own controls (close, Escape, the gear) first, since they depend on
// nothing and the credential store may take its time to answer; then the settings and the key;
// the other controls last, once everything they depend on is ready.

// The host's summons and finishes can come as soon as the page's scripts have run (a summon
// given while a renewed page was still loading): those that come before the start-up has ended
// wait for it, in order.
let started = false;
const early = [];
const gesture = (handler) => () => {
  if (started) handler();
  else early.push(handler);
};
window.addEventListener('quillbrae:summon', gesture(onSummon));
window.addEventListener('quillbrae:finish', gesture(onFinish));

// A renewed page shows what its predecessor showed before anything else.
const carried = takeCarrier();
if (carried) showCarried(carried);
wireClose();
wireEscape();
wireGear();
await loadSettings(carried);
// Again over the fields that the load filled from the record.
if (carried) showCarried(carried);
wireSettings();
wireTake();
trackCommits();
if (carried) resumeEditing(carried);
prepareNextGraph();
started = true;
for (const handler of early.splice(0)) handler();
