// What the shell says of the page's window: whether the window manager frames it (then the page
// draws no title bar of its own), and for the popover whether the desktop shows through around
// the panel and which side the nub points from. Kept on the root element, where the stylesheet
// reads it; outside the shell nothing is set and the stylesheet's defaults apply.

const SIDES = ['top', 'bottom', 'left', 'right'];

export function applyWindowLook(json: string, root: HTMLElement = document.documentElement): void {
  let look: unknown;
  try {
    look = JSON.parse(json);
  } catch {
    return;
  }
  if (!look || typeof look !== 'object') return;
  const { frame, see_through, nub, nub_offset } = look as Record<string, unknown>;
  root.dataset.frame = frame === 'system' ? 'system' : 'none';
  root.dataset.seeThrough = see_through === true ? '1' : '0';
  root.dataset.nub = typeof nub === 'string' && SIDES.includes(nub) ? nub : 'top';
  if (typeof nub_offset === 'number' && Number.isFinite(nub_offset)) {
    root.style.setProperty('--nub-offset', `${nub_offset}px`);
  }
}
