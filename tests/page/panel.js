// The open settings panel, checked alike in the page tests and in the real web view: every
// control of it inside the 206-pixel window, nothing covered or clipped, nothing to scroll.
export const PANEL_FITS = `
  const body = document.body.getBoundingClientRect();
  const bottom = body.bottom - parseFloat(getComputedStyle(document.body).borderBottomWidth);
  const inside = ['language', 'pack', 'tone', 'server', 'apiKey', 'connectLink', 'dashLink'].filter((id) => {
    const b = document.getElementById(id).getBoundingClientRect();
    const topmost = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
    return b.height > 0 && b.bottom <= bottom && topmost === document.getElementById(id);
  });
  const panel = document.getElementById('settings').getBoundingClientRect();
  return { inside, panelEnds: panel.bottom <= bottom, scrolls: document.body.scrollHeight > document.body.clientHeight };
`;
export const PANEL_FITTING = {
  inside: ['language', 'pack', 'tone', 'server', 'apiKey', 'connectLink', 'dashLink'],
  panelEnds: true,
  scrolls: false,
};
