// The permission matrix view: one row per API resource, one column per verb,
// filled batch by batch from a back-end session, with a preview of what the
// subject's bindings grant and a drill-down into the matching rules.

import { Popover } from "radix-ui";
import { RefreshCw, X } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { newChannel } from "../../ipc/bridge";
import { kubernetesRbacMatrixDispose, kubernetesRbacMatrixNext, kubernetesRbacMatrixStart } from "../../ipc/commands";
import { getAppState } from "../../store/appStore";
import { newRequestId, useFailureText, usePanelSource, withSource } from "../resourceView/requests";
import { rowTops, useRowWindow } from "../../shared/rowWindow";
import { IconButton, PanelError, Spinner } from "../../shared/ui";
import {
  cellDescription,
  cellState,
  filterResources,
  sameCellState,
  initialMatrixState,
  matrixStatusLine,
  previewSets,
  resourceLabel,
  ruleMatches,
  runPermissionMatrix,
  verbs,
  type CellState,
  type MatrixData,
  type MatrixControl,
  type MatrixDeps,
  type PermissionMatrixState,
} from "./matrix";
import type { Subject } from "./model";
import { cancelRbacRequest, useRbacRequest } from "./requests";
import type { ApiResourceSummary, SourcedRule } from "../../ipc/rbacWire";

export const liveMatrixDeps: MatrixDeps = {
  newRequestId,
  start: (request) => kubernetesRbacMatrixStart({ request }),
  next: (sessionId, requestId, onProgress) => kubernetesRbacMatrixNext({ sessionId, requestId, onProgress: newChannel(onProgress) }),
  dispose: (sessionId) => {
    kubernetesRbacMatrixDispose({ sessionId }).catch(() => {});
  },
  cancel: cancelRbacRequest,
};

export interface MatrixInputs {
  subject: Subject;
  targetNamespace: string | null;
  context: string | null;
  refresh: number;
}

/** One session per set of inputs; a change of any input disposes of it and starts again. */
export function usePermissionMatrix(inputs: MatrixInputs, deps: MatrixDeps = liveMatrixDeps) {
  const source = usePanelSource();
  const [state, setState] = useState<PermissionMatrixState>(initialMatrixState);
  const control = useRef<MatrixControl | null>(null);
  const { subject, targetNamespace, context, refresh } = inputs;
  const enabled = subject.kind === "Self" || subject.name !== "";
  const key = JSON.stringify([subject, targetNamespace, context, refresh, source, enabled]);

  useEffect(() => {
    setState(initialMatrixState);
    const request = withSource(
      {
        subjectKind: subject.kind,
        subjectName: subject.name,
        subjectNamespace: subject.namespace,
        targetNamespace,
        context,
      },
      source,
    );
    const c = runPermissionMatrix(deps, request, enabled, setState);
    control.current = c;
    return () => {
      c.dispose();
      if (control.current === c) control.current = null;
    };
    // The key stands for every input.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, deps]);

  return { state, pause: () => control.current?.pause(), resume: () => control.current?.resume() };
}

const legend: { glyph: string; text: string; className: string }[] = [
  { glyph: "...", text: " not checked yet", className: "cell-pending" },
  { glyph: "Y", text: " allowed", className: "cell-allowed" },
  { glyph: "N", text: " denied", className: "cell-denied" },
  { glyph: "-", text: " verb not supported by this resource", className: "cell-unsupported" },
  { glyph: "?", text: " check failed", className: "cell-error" },
];
/** The preview's mark, named only where it can show: not in the kubeconfig user's own matrix. */
const previewLegend = { glyph: "R", text: " RBAC binding preview, not verified yet", className: "cell-preview" };

const noRuleText =
  " apiserver bypass, a cloud-side authorization webhook (Azure RBAC / GCP Cloud RBAC), or impersonation rules outside RBAC.";

function DrillDown({ resource, verb, rules }: { resource: ApiResourceSummary; verb: string; rules: readonly SourcedRule[] }) {
  const matching = rules.filter((r) => ruleMatches(r, resource, verb));
  return (
    <div className="matrix-drill-body">
      {matching.length === 0 ? (
        <div>
          No Role / ClusterRole binding grants this. Access (if any) comes from elsewhere, e.g. the <code>system:masters</code>
          {noRuleText}
        </div>
      ) : (
        matching.map((r, i) => (
          <div key={i} className="matrix-drill-rule" data-testid="matrix-drill-rule">
            <div>
              <b>{r.source.bindingKind}</b> {r.source.bindingNamespace ? `${r.source.bindingNamespace}/` : ""}
              {r.source.bindingName}
            </div>
            <div className="mono small">
              {`-> ${r.source.roleKind} ${r.source.roleName} | verbs: ${r.verbs.length ? r.verbs.join(", ") : "-"} | resources: ${
                r.resources.length ? r.resources.join(", ") : "-"
              }`}
            </div>
          </div>
        ))
      )}
    </div>
  );
}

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

const Cell = memo(function Cell({ resource, verb, cell, preview, rules, onHint }: CellProps) {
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
    const header = `${resource.group ? `${resource.group}/` : ""}${resource.kind} | ${verb}`;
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
          <Popover.Portal>
            <Popover.Content className="matrix-drill" side="bottom" align="start" collisionPadding={8} style={{ maxWidth: 420 }}>
              <div className="matrix-drill-header">
                <span className="mono">{header}</span>
                <Popover.Close asChild>
                  <button type="button" className="icon-button" aria-label="Close">
                    <X size={12} />
                  </button>
                </Popover.Close>
              </div>
              <DrillDown resource={resource} verb={verb} rules={rules} />
            </Popover.Content>
          </Popover.Portal>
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

/** A row's height before one is measured (rbac.css: two lines of text and the padding). */
const matrixRowHeight = 39;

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
          <Cell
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

export function PermissionMatrix({
  subject,
  targetNamespace,
  context,
  refresh,
  onReload,
  panelId,
}: MatrixInputs & { onReload: () => void; panelId: string }) {
  const describeFailure = useFailureText();
  const { state, pause, resume } = usePermissionMatrix({ subject, targetNamespace, context, refresh });
  const [filter, setFilter] = useState("");
  const permissionsArgs = useMemo(
    () =>
      subject.kind === "Self" || subject.name === ""
        ? null
        : { kind: subject.kind, name: subject.name, namespace: subject.namespace, context, targetNamespace },
    [subject, context, targetNamespace],
  );
  const permissions = useRbacRequest("kubernetes_rbac_aggregate_subject_permissions", permissionsArgs, refresh);
  const rules = permissions.data && !permissions.error ? permissions.data.rules : null;
  const data = state.data;
  const previews = useMemo(
    () => (data && rules ? previewSets(data.resources, rules, targetNamespace) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [data?.resources, rules, targetNamespace],
  );
  const shown = useMemo(() => (data ? filterResources(data.resources, filter) : []), [data?.resources, filter]); // eslint-disable-line react-hooks/exhaustive-deps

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
  const showsTable = state.phase !== "discovering" && state.phase !== "error" && !!data;
  useEffect(() => {
    getAppState().setPanelHint(panelId, showsTable ? defaultHint : "");
  }, [panelId, showsTable, defaultHint]);
  useEffect(() => () => getAppState().setPanelHint(panelId, ""), [panelId]);
  const onHint = useCallback((text: string | null) => getAppState().setPanelHint(panelId, text ?? defaultHintRef.current), [panelId]);
  const [rowHeight, setRowHeight] = useState(matrixRowHeight);
  const tops = useMemo(() => rowTops(shown.map(() => rowHeight)), [shown, rowHeight]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [body, setBody] = useState<HTMLElement | null>(null);
  const view = useRowWindow(scroller, body, tops, rowHeight);
  // The rows' real height, once one is drawn, so that the space above and below stays true.
  useLayoutEffect(() => {
    const first = body?.querySelector<HTMLElement>("[data-testid=matrix-row]");
    const height = first ? Math.round(first.getBoundingClientRect().height) : 0;
    if (height > 0 && height !== rowHeight) setRowHeight(height);
  }, [body, rowHeight, view.start, view.end]);

  if (state.phase === "discovering") return <Spinner />;
  if (state.phase === "error")
    return (
      <PanelError
        message={state.message ? describeFailure(state.message) : "The permission matrix could not be loaded."}
        onRetry={onReload}
      />
    );
  if (!data) return null;

  return (
    <div className="permission-matrix" data-testid="permission-matrix">
      <div className="matrix-legend small">
        {(subject.kind === "Self" ? legend : [...legend, previewLegend]).map((l) => (
          <span key={l.glyph} data-testid="matrix-legend-entry">
            <span className={l.className}>{l.glyph}</span>
            {l.text}
          </span>
        ))}
      </div>
      <div className="matrix-toolbar">
        <IconButton label="reload-access-matrix" title="Reload" onClick={onReload}>
          <RefreshCw size={14} />
        </IconButton>
        <input
          className="text-input matrix-filter"
          value={filter}
          placeholder="Filter resources (try 'pods' or 'apps/Deployment')"
          aria-label="matrix-filter"
          onChange={(e) => setFilter(e.target.value)}
        />
        {(state.phase === "checking" || state.phase === "pausing") && (
          <button
            type="button"
            className="outline-button small"
            data-testid="matrix-pause"
            disabled={state.phase === "pausing"}
            onClick={pause}
          >
            {state.phase === "pausing" ? "Pausing..." : "Pause"}
          </button>
        )}
        {state.phase === "paused" && state.canResume && (
          <button type="button" className="outline-button small" data-testid="matrix-resume" onClick={resume}>
            Resume
          </button>
        )}
      </div>
      <div className="matrix-status small" role="status" aria-live="polite" data-testid="matrix-status">
        {matrixStatusLine(state.phase, data)}
      </div>
      {state.message && (
        <div className="warn-note small" data-testid="matrix-message">
          {state.message}
        </div>
      )}
      {data.inventoryTruncated && (
        <div className="warn-note small">Resource discovery is incomplete. Results cover only the listed resources.</div>
      )}
      {permissions.data?.truncated && (
        <div className="warn-note small">
          {`Binding drill-down is partial${permissions.data.stopReason ? `: ${permissions.data.stopReason}` : "."}`}
        </div>
      )}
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
    </div>
  );
}
