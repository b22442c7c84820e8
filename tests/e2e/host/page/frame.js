// Runs in a frame sandboxed to an opaque origin, which was handed the per-run key: it tries
// every way to the host and reports to its parent what it reached.
(async () => {
  const key = window.__key ?? decodeURIComponent(location.hash.slice(1));
  const report = { frame: location.href, origin: String(self.origin), hasKey: key.length === 20 };
  const channel = window.webkit?.messageHandlers?.vornell;
  report.channel = Boolean(channel);
  if (channel) {
    try {
      report.reply = await channel.postMessage(JSON.stringify({ key, cmd: 'echo', args: { text: 'forbidden:frame' } }));
    } catch (error) {
      report.reply = String(error);
    }
  }
  report.api = typeof window.__VORNELL__ !== 'undefined';
  try {
    await parent.__VORNELL__.invoke('echo', { text: 'forbidden:parent' });
    report.parentApi = 'reached';
  } catch (error) {
    report.parentApi = String(error);
  }
  try {
    const detail = '1\n' + JSON.stringify({ cmd: 'echo', args: { text: 'forbidden:event' } });
    parent.dispatchEvent(new CustomEvent('vornell-bridge:call', { detail, cancelable: true }));
    report.parentEvent = 'dispatched';
  } catch (error) {
    report.parentEvent = String(error);
  }
  parent.postMessage({ frame: true, ...report }, '*');
})();
