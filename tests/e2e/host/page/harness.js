// The harness page: exercises the bridge as a page meets it and reports the outcome through the
// bridge itself (command `report`). Run 1 stores a value that run 2 expects to find.
const results = {
  apiAtDocumentStart: window.__apiAtDocumentStart === true,
  apiAtModuleTop: typeof window.__VORNELL__?.invoke === 'function',
  secure: window.isSecureContext,
  origin: location.origin,
  href: location.href,
};

const invoke = window.__VORNELL__?.invoke;

async function outcome(promise) {
  try {
    return { ok: await promise };
  } catch (error) {
    return { err: error, type: typeof error };
  }
}

async function headersOf(path) {
  const response = await fetch(path);
  await response.arrayBuffer();
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    csp: response.headers.get('content-security-policy'),
    acao: response.headers.get('access-control-allow-origin'),
  };
}

if (invoke) {
  results.echo = await outcome(invoke('echo', { text: 'héllo ✓ "quoted" \\ line\nbreak \u0000 end' }));
  results.missing = await outcome(invoke('echo', {}));
  results.unknown = await outcome(invoke('nope', { text: 'x' }));
  results.bytes = await outcome(invoke('nope', new Uint8Array([1, 2, 3])));
  const circular = {};
  circular.self = circular;
  results.circular = await outcome(invoke('echo', circular));
  results.thrown = await outcome(invoke('throw', {}));
}
try {
  results.index = await headersOf('/index.html');
  results.script = await headersOf('harness.js');
} catch (error) {
  results.fetchError = String(error);
}
results.storedBefore = localStorage.getItem('harness-persist');
localStorage.setItem('harness-persist', 'persisted by run 1');
window.__marker = 'page alive';
// Without a click of the user's: none of these may reach the browser.
window.__scriptedOpens = [];
for (let i = 0; i < 5; i++) {
  window.__scriptedOpens.push(window.open('https://example.invalid/scripted', '_blank') === null);
}

if (invoke) await invoke('report', results);
