// Starting widths of the two sidebars, in pixels: a share of the window,
// capped. The context sidebar then keeps its pixel width when the window
// resizes; the status bar lines its blocks up with the same widths.

export function sidebarStartWidths(windowWidth: number): { contexts: number; namespaces: number } {
  return { contexts: Math.min(windowWidth * 0.28, 420), namespaces: Math.min(windowWidth * 0.21, 320) };
}
