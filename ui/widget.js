// The widget page's script: the state shown in the header and the controls of the page.
// The host installs its IPC object, window.__VORNELL__, before any module of the page runs.

import { WIDGET_DEFAULTS } from './dictation-core.js';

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
  return invoke('set_api_key', { key }).then(() => {
    if (legacyKeyInStorage === '') return;
    legacyKeyInStorage = '';
    saveSettings();
  }, reportStoreFailure);
}

export async function loadSettings() {
  const stored = readStored();
  for (const [key, value] of Object.entries(stored)) put(settings, key, value);
  healDevServer(settings);
  if (said(stored.apiKey)) {
    legacyKeyInStorage = stored.apiKey;
    await keepKey(stored.apiKey);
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
    reply = await requestConnectExchange(settings.server, text);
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
  document.getElementById('gear').addEventListener('click', () => {
    settingsEl.style.display = settingsEl.style.display === 'block' ? 'none' : 'block';
  });
  for (const [id, path] of [['connectLink', '/connect'], ['dashLink', '/dashboard']]) {
    document.getElementById(id).addEventListener('click', (event) => {
      event.preventDefault();
      openServicePage(settings.server, path);
    });
  }
}

// ---------------------------------------------------------------------------
// Start-up: the settings and the key come first; controls are wired last, once everything they
// depend on is ready.

await loadSettings();
wireClose();
wireSettings();
