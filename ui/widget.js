// The widget page's script: the state shown in the header and the controls of the page.
// The host installs its IPC object, window.__VORNELL__, before any module of the page runs.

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
// Start-up: controls are wired last, once everything they depend on is ready.

wireClose();
