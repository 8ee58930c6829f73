// The permission matrix's table: a sticky header of the verbs, one row per
// shown resource with a cell per verb, drawn only for the rows in sight.

import { memo } from "react";
import { cellState, resourceLabel, verbs, type MatrixData } from "./matrix";
import { MatrixCell } from "./MatrixCell";
import type { useMatrixRowWindow } from "./useMatrixRowWindow";
import type { ApiResourceSummary, SourcedRule } from "../../ipc/rbacWire";

/** One resource's row; drawn again only when its results, preview or rules change. */
const MatrixRow = memo(function MatrixRow(props: {
  resource: ApiResourceSummary;
  results: MatrixData["results"][number] | undefined;
  preview: ReadonlySet<string> | undefined;
  rules: readonly SourcedRule[] | null;
  onHint: (text: string | null) => void;
}) {
  const { resource: r, results, preview, rules, onHint } = props;
  return (
    <tr data-testid="matrix-row" data-resource={resourceLabel(r)}>
      <th className="matrix-sticky-col matrix-resource">
        <div>{resourceLabel(r)}</div>
        <div className="small secondary">
          {r.name}
          {r.namespaced ? "" : " | cluster-scoped"}
        </div>
      </th>
      {verbs.map((verb) => {
        const cell = cellState(r, results, verb);
        return (
          <MatrixCell
            key={verb}
            resource={r}
            verb={verb}
            cell={cell}
            preview={cell.state === "pending" && !!preview?.has(verb)}
            rules={rules}
            onHint={onHint}
          />
        );
      })}
    </tr>
  );
});

export function MatrixTable({
  data,
  shown,
  previews,
  rules,
  onHint,
  rows,
}: {
  data: MatrixData;
  /** Indices into the session's resources, in the order shown. */
  shown: readonly number[];
  previews: readonly ReadonlySet<string>[] | null;
  rules: readonly SourcedRule[] | null;
  onHint: (text: string | null) => void;
  rows: ReturnType<typeof useMatrixRowWindow>;
}) {
  const { view, setScroller, setBody } = rows;
  return (
    <div className="matrix-scroll" ref={setScroller}>
      <table className="matrix-table" data-testid="matrix-table">
        <thead>
          <tr>
            <th className="matrix-sticky-col">Resource</th>
            {verbs.map((v) => (
              <th key={v}>{v === "deletecollection" ? "del-col" : v}</th>
            ))}
          </tr>
        </thead>
        <tbody ref={setBody}>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={verbs.length + 1}>No matching resources.</td>
            </tr>
          ) : (
            <>
              {view.before > 0 && <tr aria-hidden="true" style={{ height: view.before }} />}
              {shown.slice(view.start, view.end).map((i) => (
                <MatrixRow
                  key={i}
                  resource={data.resources[i]}
                  results={data.results[i]}
                  preview={previews?.[i]}
                  rules={rules}
                  onHint={onHint}
                />
              ))}
              {view.after > 0 && <tr aria-hidden="true" style={{ height: view.after }} />}
            </>
          )}
        </tbody>
      </table>
    </div>
  );
}
