// How wide the two sidebars are. Each starts at a share of the window, capped in pixels, and then
// keeps the width in pixels it started with or the user dragged it to, but never takes more than
// its share of the row: as the window narrows a sidebar gives way to the workbench, and it grows
// back to the width it keeps when the room returns. Its share is its starting share, or the larger
// one the user dragged it to. It is never narrower than a tenth of the row, nor than its header.
// The status bar lines its blocks up with the sidebars as drawn.

export type Sidebar = "contexts" | "namespaces";

const startShare: Record<Sidebar, number> = { contexts: 0.28, namespaces: 0.21 };
const startCap: Record<Sidebar, number> = { contexts: 420, namespaces: 320 };
/** The least share of the row a sidebar takes. */
const leastShare = 0.1;

export function sidebarStartWidths(windowWidth: number): Record<Sidebar, number> {
  return {
    contexts: Math.min(windowWidth * startShare.contexts, startCap.contexts),
    namespaces: Math.min(windowWidth * startShare.namespaces, startCap.namespaces),
  };
}

/** The width a sidebar keeps, and the share of the row it may take at most. */
export interface SidebarWish {
  px: number;
  share: number;
}

export function startWish(side: Sidebar, windowWidth: number): SidebarWish {
  return { px: sidebarStartWidths(windowWidth)[side], share: startShare[side] };
}

/** What a sidebar keeps after the user dragged it to `px` in a row `rowWidth` wide. */
export function draggedWish(side: Sidebar, px: number, rowWidth: number): SidebarWish {
  return { px, share: Math.max(startShare[side], px / rowWidth) };
}

/** Whether a tenth of the row, rather than the header, is what a sidebar may not go below. */
export function tenthIsWider(rowWidth: number, headerWidth: number): boolean {
  return leastShare * rowWidth > headerWidth;
}

/** The width a sidebar is drawn at in a row `rowWidth` wide. */
export function fittedWidth(wish: SidebarWish, rowWidth: number, headerWidth: number): number {
  return Math.max(leastShare * rowWidth, headerWidth, Math.min(wish.px, wish.share * rowWidth));
}
