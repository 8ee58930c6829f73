// The permission matrix view: one row per API resource, one column per verb,
// filled batch by batch from a back-end session, with a preview of what the
// subject's bindings grant and a drill-down into the matching rules.

import { useMemo, useState } from "react";
import { useFailureText } from "../resourceView/requests";
import { PanelError, Spinner } from "../../shared/ui";
import { filterResources, matrixStatusLine, previewSets } from "./matrix";
import { MatrixLegend } from "./MatrixLegend";
import { MatrixTable } from "./MatrixTable";
import { MatrixToolbar } from "./MatrixToolbar";
import { useRbacRequest } from "./requests";
import { useMatrixHint } from "./useMatrixHint";
import { useMatrixRowWindow } from "./useMatrixRowWindow";
import { usePermissionMatrix, type MatrixInputs } from "./usePermissionMatrix";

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

  const showsTable = state.phase !== "discovering" && state.phase !== "error" && !!data;
  const onHint = useMatrixHint(panelId, data, previews, showsTable);
  const rows = useMatrixRowWindow(shown);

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
      <MatrixLegend withPreview={subject.kind !== "Self"} />
      <MatrixToolbar
        phase={state.phase}
        canResume={state.canResume}
        filter={filter}
        onFilter={setFilter}
        onReload={onReload}
        onPause={pause}
        onResume={resume}
      />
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
      <MatrixTable data={data} shown={shown} previews={previews} rules={rules} onHint={onHint} rows={rows} />
    </div>
  );
}
