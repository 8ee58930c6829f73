// Where the panels' views live: one host element per open panel, which the cells
// attach and move, so that a panel moved to another cell keeps its state.

import { useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { WorkbenchPanel } from "./panels";

/** Keeps one host element per open panel and draws each panel's view into its host. */
export function usePanelHosts(panels: readonly WorkbenchPanel[]) {
  const hosts = useRef(new Map<string, HTMLDivElement>());
  const map = hosts.current;
  const open = new Set(panels.map((p) => p.id));
  for (const id of [...map.keys()]) if (!open.has(id)) map.delete(id);
  for (const p of panels) {
    if (!map.has(p.id)) {
      const el = document.createElement("div");
      el.className = "panel-host";
      map.set(p.id, el);
    }
  }
  const portals = panels.map((p) => createPortal(p.view as ReactNode, map.get(p.id)!, p.id));
  return { hosts: map, portals };
}
