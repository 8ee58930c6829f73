// The object detail's tabs: which ones an object offers, and their names.

import { navKey } from "./kinds";
import type { ObjectSelection } from "./model";
import { loggableKinds } from "./overview";

export type DetailTab = "overview" | "yaml" | "events" | "related" | "logs" | "access";

export const tabLabels: Record<DetailTab, string> = {
  overview: "Overview",
  yaml: "YAML",
  events: "Events",
  related: "Related",
  logs: "Logs",
  access: "Access",
};

export function offeredTabs(s: ObjectSelection): DetailTab[] {
  const tabs: DetailTab[] = ["overview", "yaml", "events", "related"];
  if (loggableKinds.includes(navKey(s.kind))) tabs.push("logs");
  if (s.kind.group === "" && s.kind.kind === "ServiceAccount") tabs.push("access");
  return tabs;
}
