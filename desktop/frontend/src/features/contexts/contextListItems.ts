// The context sidebar's list as the row window draws it: group headers and the
// rows of the open groups, one item each, with the headers' height.

import type { DiscoveredContext } from "../../ipc/contextsWire";
import type { ContextGroup } from "./keys";

/** The height of a group header (sidebars.css). */
export const groupHeaderHeight = 26;

export type ListItem = { kind: "group"; group: ContextGroup; open: boolean } | { kind: "context"; context: DiscoveredContext };

/** The groups as one list of headers and the rows of the open groups, in order. */
export function listItems(groups: readonly ContextGroup[], collapsed: ReadonlySet<string>): ListItem[] {
  const items: ListItem[] = [];
  for (const group of groups) {
    const open = !collapsed.has(group.key);
    items.push({ kind: "group", group, open });
    if (open) for (const context of group.contexts) items.push({ kind: "context", context });
  }
  return items;
}
