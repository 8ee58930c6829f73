// The panel hint while the permission matrix shows: the preview's note when a
// preview cell exists, the description of the cell under the pointer or focus,
// and nothing once the matrix goes away.

import { useCallback, useEffect, useMemo, useRef } from "react";
import { getAppState } from "../../store/appStore";
import { cellState, type MatrixData } from "./matrix";

/** Sets the panel's default hint and returns the handler that cells call on hover and focus. */
export function useMatrixHint(
  panelId: string,
  data: MatrixData | null,
  previews: readonly ReadonlySet<string>[] | null,
  showsTable: boolean,
): (text: string | null) => void {
  const hasPreviewCell = useMemo(
    () =>
      !!data &&
      !!previews &&
      data.resources.some((r, i) => [...previews[i]].some((verb) => cellState(r, data.results[i], verb).state === "pending")),
    [data, previews],
  );
  const defaultHint = hasPreviewCell ? "R = RBAC binding preview. Server verification is pending." : "";
  const defaultHintRef = useRef(defaultHint);
  defaultHintRef.current = defaultHint;
  useEffect(() => {
    getAppState().setPanelHint(panelId, showsTable ? defaultHint : "");
  }, [panelId, showsTable, defaultHint]);
  useEffect(() => () => getAppState().setPanelHint(panelId, ""), [panelId]);
  return useCallback((text: string | null) => getAppState().setPanelHint(panelId, text ?? defaultHintRef.current), [panelId]);
}
