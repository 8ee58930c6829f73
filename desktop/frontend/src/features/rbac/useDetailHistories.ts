// The detail histories of the RBAC panel: one per inventory entry, with the
// object open in the current entry's.

import { useState } from "react";
import { emptyHistory, type DetailHistory } from "../resourceView/model";
import { isInventoryEntry, type InventoryEntry, type RbacEntry } from "./model";

export function useDetailHistories(entry: RbacEntry) {
  const [histories, setHistories] = useState<Partial<Record<InventoryEntry, DetailHistory>>>({});
  const history = isInventoryEntry(entry) ? (histories[entry] ?? emptyHistory) : emptyHistory;
  const opened = history.index >= 0 ? history.entries[history.index] : null;
  const setHistory = (e: InventoryEntry, f: (h: DetailHistory) => DetailHistory) =>
    setHistories((all) => ({ ...all, [e]: f(all[e] ?? emptyHistory) }));
  const closeDetail = () => {
    if (isInventoryEntry(entry)) setHistories((all) => ({ ...all, [entry]: emptyHistory }));
  };
  return { history, opened, setHistory, closeDetail };
}
