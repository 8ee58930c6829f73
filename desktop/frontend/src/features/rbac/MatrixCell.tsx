// One cell of the permission matrix: its glyph, colour, tooltip and label for
// the verdict (or the preview), and the drill-down button once the subject's
// rules are known.

import { Popover } from "radix-ui";
import { memo } from "react";
import { cellDescription, sameCellState, type CellState } from "./matrix";
import { DrillDownContent } from "./MatrixDrillDown";
import type { ApiResourceSummary, SourcedRule } from "../../ipc/rbacWire";

interface CellProps {
  resource: ApiResourceSummary;
  verb: string;
  cell: CellState;
  preview: boolean;
  rules: readonly SourcedRule[] | null;
  onHint: (text: string | null) => void;
}

/** A progress message rebuilds every verdict object; a cell draws again only when what it shows changed. */
function sameCellProps(a: CellProps, b: CellProps): boolean {
  return (
    a.resource === b.resource &&
    a.verb === b.verb &&
    a.preview === b.preview &&
    a.rules === b.rules &&
    a.onHint === b.onHint &&
    sameCellState(a.cell, b.cell)
  );
}

export const MatrixCell = memo(function MatrixCell({ resource, verb, cell, preview, rules, onHint }: CellProps) {
  const drill = rules !== null && (cell.state === "allowed" || cell.state === "denied");
  const description = cellDescription(resource, verb, cell, preview, drill);
  const hover = { onMouseEnter: () => onHint(description), onMouseLeave: () => onHint(null) };
  let glyph: string;
  let className: string;
  let title: string | undefined;
  let label: string | undefined;
  switch (cell.state) {
    case "pending":
      glyph = preview ? "R" : "...";
      className = preview ? "cell-preview" : "cell-pending";
      title = preview ? "RBAC bindings grant this permission. Server verification is still pending." : "Not checked yet";
      label = preview ? "RBAC preview, not verified" : "Not checked yet";
      break;
    case "allowed":
      glyph = "Y";
      className = "cell-allowed";
      break;
    case "denied":
      glyph = "N";
      className = "cell-denied";
      title = drill ? undefined : (cell.reason ?? undefined);
      break;
    case "unsupported":
      glyph = "-";
      className = "cell-unsupported";
      title = "Verb not supported by this resource";
      break;
    case "error":
      glyph = "?";
      className = "cell-error";
      title = cell.error;
      label = `Check failed: ${cell.error}`;
      break;
  }
  if (drill && rules) {
    return (
      <td className="matrix-cell" {...hover}>
        <Popover.Root>
          <Popover.Trigger asChild>
            <button
              type="button"
              className={`matrix-cell-button ${className}`}
              data-testid="matrix-cell"
              data-state-kind={cell.state}
              onFocus={() => onHint(description)}
              onBlur={() => onHint(null)}
            >
              {glyph}
            </button>
          </Popover.Trigger>
          <DrillDownContent resource={resource} verb={verb} rules={rules} />
        </Popover.Root>
      </td>
    );
  }
  return (
    <td className="matrix-cell" {...hover}>
      <span
        className={className}
        title={title}
        aria-label={label}
        data-testid="matrix-cell"
        data-state-kind={preview && cell.state === "pending" ? "preview" : cell.state}
      >
        {glyph}
      </span>
    </td>
  );
}, sameCellProps);
