import { appStore } from "../../store/appStore";
import { createPanelStateWriter } from "./panelState";

/** Writes the panel-state file now and whenever the panels or the cells change; returns the stop. */
export function startPanelStateWriter(): () => void {
  const write = createPanelStateWriter();
  const s = appStore.getState();
  write(s.panels, s.cellStacks);
  return appStore.subscribe((next, prev) => {
    if (next.panels !== prev.panels || next.cellStacks !== prev.cellStacks) write(next.panels, next.cellStacks);
  });
}
