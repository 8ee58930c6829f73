// The detail's back and forward history of opened objects.

import { selectionKey } from "./kinds";
import type { DetailHistory, ObjectSelection } from "./model";

export function pushHistory(h: DetailHistory, s: ObjectSelection): DetailHistory {
  const current = h.entries[h.index];
  if (current && selectionKey(current) === selectionKey(s)) return h;
  const entries = [...h.entries.slice(0, h.index + 1), s];
  return { entries, index: entries.length - 1 };
}

export function moveHistory(h: DetailHistory, by: 1 | -1): DetailHistory {
  if (!h.entries.length) return h;
  const index = Math.min(h.entries.length - 1, Math.max(0, h.index + by));
  return index === h.index ? h : { ...h, index };
}
