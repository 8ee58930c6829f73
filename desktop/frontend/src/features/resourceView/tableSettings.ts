// What the explorer and the RBAC viewer keep of their server table while the panel body is
// rebuilt: the filter text, the wide and wrap toggles, and the column widths of each table shown.

import { useCallback, useMemo, type Dispatch, type SetStateAction } from "react";
import type { ResourceTableProps } from "./resourceTableProps";

export interface TableSettings {
  filter: string;
  wide: boolean;
  wrap: boolean;
  /** Per table (a kind, an inventory list), the widths its columns were dragged to. */
  columnWidths: Record<string, Record<string, number>>;
}

export const initialTableSettings: TableSettings = { filter: "", wide: false, wrap: false, columnWidths: {} };

type TableSettingProps = Pick<
  ResourceTableProps,
  "filter" | "setFilter" | "wide" | "setWide" | "wrap" | "setWrap" | "widths" | "setWidths"
>;

/** The table's props that `settings` drive, for the table shown under `tableKey`. */
export function useTableSettings<S extends TableSettings>(
  settings: S,
  setSettings: Dispatch<SetStateAction<S>>,
  tableKey: string,
): TableSettingProps {
  const setFilter = useCallback((filter: string) => setSettings((s) => ({ ...s, filter })), [setSettings]);
  const setWide = useCallback((wide: boolean) => setSettings((s) => ({ ...s, wide })), [setSettings]);
  const setWrap = useCallback((wrap: boolean) => setSettings((s) => ({ ...s, wrap })), [setSettings]);
  const setWidths = useCallback(
    (widths: Record<string, number>) => setSettings((s) => ({ ...s, columnWidths: { ...s.columnWidths, [tableKey]: widths } })),
    [setSettings, tableKey],
  );
  const widths = settings.columnWidths[tableKey];
  return useMemo(
    () => ({
      filter: settings.filter,
      setFilter,
      wide: settings.wide,
      setWide,
      wrap: settings.wrap,
      setWrap,
      widths: widths ?? {},
      setWidths,
    }),
    [settings.filter, settings.wide, settings.wrap, widths, setFilter, setWide, setWrap, setWidths],
  );
}
