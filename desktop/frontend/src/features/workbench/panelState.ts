// The panel-state document that the terminal menu helper reads: the open
// panels in tab order and what each cell shows. Written through the back end
// whenever its text changes.

import { kvelmWritePanelState } from "../../ipc/commands";
import type { WorkbenchPanel } from "./panels";
import { distinctLabels } from "./tabLabels";

/** The id of the first panel of a stack that is still open. */
export function firstLiveId(stack: readonly string[], open: ReadonlySet<string>): string | null {
  return stack.find((id) => open.has(id)) ?? null;
}

export function liveIds(stack: readonly string[], open: ReadonlySet<string>): string[] {
  return stack.filter((id) => open.has(id));
}

/** Compact JSON with the keys in a fixed order. */
export function panelStateJson(panels: readonly WorkbenchPanel[], cellStacks: readonly (readonly string[])[]): string {
  const byId = new Map(panels.map((p) => [p.id, p]));
  const open = new Set(byId.keys());
  // the labels the tabs show, so the helper's menu tells panels of one name apart too
  const labels = distinctLabels(panels);
  const doc = {
    panels: panels.map((p) => ({ id: p.id, label: labels.get(p.id) ?? p.name, active: p.isActive })),
    cells: cellStacks.map((stack) => {
      const top = firstLiveId(stack, open);
      return { label: top === null ? null : (labels.get(top) ?? byId.get(top)!.name) };
    }),
  };
  return JSON.stringify(doc);
}

/**
 * Hands the document to the back end when its text differs from the last one
 * handed over. A failed write is ignored; the text stays remembered.
 */
export function createPanelStateWriter(write: (json: string) => Promise<unknown> = (json) => kvelmWritePanelState({ json })) {
  let last: string | null = null;
  return (panels: readonly WorkbenchPanel[], cellStacks: readonly (readonly string[])[]) => {
    const json = panelStateJson(panels, cellStacks);
    if (json === last) return;
    last = json;
    write(json).catch(() => undefined);
  };
}
