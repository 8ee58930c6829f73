// Binds the main row's resizable areas to the widths of sidebarWidths.ts: each sidebar's default
// and least size, one fit of both sidebars whenever the row changes width, and what a sidebar
// keeps after the user drags it.

import { useCallback, useRef, useState } from "react";
import { useGroupRef, type Layout, type LayoutChangedMeta, type PanelSize } from "react-resizable-panels";
import { draggedWish, fittedWidth, startWish, tenthIsWider, type Sidebar, type SidebarWish } from "./sidebarWidths";

export const sidebarPanelIds: Record<Sidebar, string> = {
  contexts: "kubernetes-context-selector",
  namespaces: "kubernetes-namespace-selector",
};
const sides: readonly Sidebar[] = ["contexts", "namespaces"];

export function useSidebarLayout() {
  const groupRef = useGroupRef();
  const wishes = useRef<Record<Sidebar, SidebarWish>>({
    contexts: startWish("contexts", window.innerWidth),
    namespaces: startWish("namespaces", window.innerWidth),
  });
  const row = useRef(window.innerWidth);
  const headers = useRef<Record<Sidebar, number>>({ contexts: 0, namespaces: 0 });
  const [headerWidths, setHeaderWidths] = useState<Record<Sidebar, number>>({ contexts: 0, namespaces: 0 });
  const [tenthWins, setTenthWins] = useState(() => tenthIsWider(window.innerWidth, 0));
  const fitQueued = useRef(false);

  /** Both sidebars at their fitted widths, the workbench taking the rest, in one layout. */
  const fit = useCallback(() => {
    const group = groupRef.current;
    if (!group) return;
    const layout = group.getLayout();
    const rowWidth = row.current;
    const next: Layout = { ...layout };
    let moved = false;
    let rest = 100;
    for (const side of sides) {
      const id = sidebarPanelIds[side];
      if (!(id in layout)) continue;
      next[id] = (fittedWidth(wishes.current[side], rowWidth, headers.current[side]) * 100) / rowWidth;
      rest -= next[id];
      if ((Math.abs(next[id] - layout[id]) * rowWidth) / 100 >= 1) moved = true;
    }
    next.workbench = rest;
    if (moved) group.setLayout(next);
  }, [groupRef]);

  /** Every area reports its size; a change of the row's width refits the sidebars once the layout has settled. */
  const onResize = useCallback(
    (size: PanelSize) => {
      if (size.asPercentage <= 0) return;
      const rowWidth = (size.inPixels * 100) / size.asPercentage;
      if (Math.abs(rowWidth - row.current) < 0.5) return;
      row.current = rowWidth;
      setTenthWins(tenthIsWider(rowWidth, Math.max(headers.current.contexts, headers.current.namespaces)));
      if (fitQueued.current) return;
      fitQueued.current = true;
      queueMicrotask(() => {
        fitQueued.current = false;
        fit();
      });
    },
    [fit],
  );

  /** After a drag: a sidebar the drag moved keeps what the user left it at. */
  const onLayoutChanged = useCallback((layout: Layout, meta: LayoutChangedMeta) => {
    if (!meta.isUserInteraction) return;
    const rowWidth = row.current;
    for (const side of sides) {
      const share = layout[sidebarPanelIds[side]];
      if (share === undefined) continue;
      const px = (share * rowWidth) / 100;
      if (Math.abs(px - fittedWidth(wishes.current[side], rowWidth, headers.current[side])) >= 1)
        wishes.current[side] = draggedWish(side, px, rowWidth);
    }
  }, []);

  const headerWidth = useCallback(
    (side: Sidebar) => (px: number) => {
      headers.current[side] = px;
      setHeaderWidths((prev) => (prev[side] === px ? prev : { ...prev, [side]: px }));
      setTenthWins(tenthIsWider(row.current, Math.max(headers.current.contexts, headers.current.namespaces)));
    },
    [],
  );
  const [onHeaderWidth] = useState(() => ({ contexts: headerWidth("contexts"), namespaces: headerWidth("namespaces") }));

  const panelProps = (side: Sidebar) => ({
    id: sidebarPanelIds[side],
    defaultSize: fittedWidth(wishes.current[side], window.innerWidth, headerWidths[side]),
    minSize: tenthWins ? "10%" : headerWidths[side],
    groupResizeBehavior: "preserve-pixel-size" as const,
    onResize,
  });

  return {
    groupProps: { groupRef, onLayoutChanged },
    workbenchProps: { onResize },
    contexts: panelProps("contexts"),
    namespaces: panelProps("namespaces"),
    onHeaderWidth,
  };
}
