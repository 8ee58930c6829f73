// What a resource table is given: its list and paging, its filter and toggles, its column widths
// and the actions around it.

import type { ReactNode, Ref } from "react";
import type { ExplorerList, ExplorerRow } from "../../ipc/explorerWire";
import type { RequestState } from "./requests";

export interface ResourceTableProps {
  title: string;
  list: RequestState<ExplorerList>;
  pageIndex: number;
  pageKey: string;
  pageSize: number;
  setPageSize: (n: number) => void;
  offset: number;
  onFirst: (() => void) | null;
  onPrevious: (() => void) | null;
  onNext: (() => void) | null;
  filter: string;
  setFilter: (text: string) => void;
  freeText: string;
  filterRef?: Ref<HTMLInputElement>;
  bodyRef?: Ref<HTMLDivElement>;
  wide: boolean;
  setWide: (on: boolean) => void;
  wrap: boolean;
  setWrap: (on: boolean) => void;
  widths: Record<string, number>;
  setWidths: (widths: Record<string, number>) => void;
  onRefresh: () => void;
  openedRowKey: string | null;
  onOpen: (row: ExplorerRow) => void;
  now: number;
  leading?: ReactNode;
  label?: ReactNode;
  trailing?: ReactNode;
  errorActions?: ReactNode;
  /** The sentence shown for a list failure (the raw text then shows in debug mode only). */
  describeError?: (raw: string) => string;
  hidePaging?: boolean;
  filterTooltip?: string;
  notice?: ReactNode;
}
