// The resource views' own records on top of the wire: the opened object, the
// detail's history and the page cursor.

import type { ExplorerKind, ExplorerKindRef } from "../../ipc/explorerWire";

export type { ExplorerKind, ExplorerKindRef };

export interface ObjectSelection {
  kind: ExplorerKindRef;
  namespace: string | null;
  name: string;
}

/** What the detail's Access tab hands to the view of a service account's permissions. */
export interface AccessViewProps {
  name: string;
  namespace: string | null;
  context: string | null;
  refreshTick: number;
  onRetry: () => void;
  /** Opens an object that view links to, in the detail's own history. */
  onOpen: (s: ObjectSelection) => void;
}

export interface DetailHistory {
  entries: ObjectSelection[];
  index: number;
}

export const emptyHistory: DetailHistory = { entries: [], index: -1 };

export interface PageCursor {
  queryKey: string;
  tokens: (string | null)[];
  offsets: number[];
}

export function firstPage(queryKey: string): PageCursor {
  return { queryKey, tokens: [null], offsets: [0] };
}

export function cursorFor(cursor: PageCursor, queryKey: string): PageCursor {
  return cursor.queryKey === queryKey ? cursor : firstPage(queryKey);
}
