// "Who can": which known subjects the API server lets perform one verb on
// one resource, asked subject by subject through access reviews.

import { useFailureText } from "../resourceView/requests";
import { RefreshCw } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { IconButton, PanelError, Spinner } from "../../shared/ui";
import { AnalysisToolbar } from "./AnalysisToolbar";
import { verbs } from "./matrix";
import { partialScanText, verdictOf, whoCanCounts, whoCanRows, type WhoCanQuery, type WhoCanShow } from "./model";
import { useRbacRequest } from "./requests";
import type { ApiResourceSummary, WhoCanAccessResult } from "../../ipc/rbacWire";

const introText =
  "Pick a group, resource and verb. The matrix asks the API server, via SubjectAccessReview, which ServiceAccounts and discovered Users / Groups are allowed. Identities authenticated through certs / OIDC / IAM that have no RBAC binding will not appear (they're invisible to binding discovery).";

export function groupsOf(resources: readonly ApiResourceSummary[]): string[] {
  const groups = [...new Set(resources.map((r) => r.group))];
  const others = groups.filter((g) => g !== "").sort((a, b) => a.localeCompare(b));
  return groups.includes("") ? ["", ...others] : others;
}

export function WhoCanView({
  context,
  namespace,
  initial,
  toolbarExtras,
  compact,
}: {
  context: string | null;
  namespace: string | null;
  initial: WhoCanQuery | null;
  toolbarExtras: ReactNode;
  compact: boolean;
}) {
  const describeFailure = useFailureText();
  const [group, setGroup] = useState(initial?.group ?? "");
  const [resource, setResource] = useState(initial?.resource ?? "pods");
  const [verb, setVerb] = useState(initial?.verb ?? "get");
  const [namespaced, setNamespaced] = useState(initial?.namespaced ?? true);
  const [show, setShow] = useState<WhoCanShow>("any");
  const [submitted, setSubmitted] = useState(initial !== null);
  const [scanTick, setScanTick] = useState(0);
  const [initialNamespace, setInitialNamespace] = useState<{ value: string | null } | null>(initial ? { value: initial.namespace } : null);
  const [apiTick, setApiTick] = useState(0);

  const api = useRbacRequest(
    "kubernetes_rbac_list_api_resources",
    useMemo(() => ({ context }), [context]),
    apiTick,
  );
  const resources = useMemo(() => api.data?.items ?? [], [api.data]);
  const groups = useMemo(() => groupsOf(resources), [resources]);
  const groupResources = useMemo(
    () => resources.filter((r) => r.group === group).sort((a, b) => a.name.localeCompare(b.name)),
    [resources, group],
  );

  const targetNamespace = initialNamespace ? initialNamespace.value : namespace;
  const scanArgs = useMemo(
    () => (submitted && resource && verb ? { request: { group, resource, verb, targetNamespace, namespaced, context } } : null),
    [submitted, group, resource, verb, targetNamespace, namespaced, context],
  );
  const scan = useRbacRequest("kubernetes_rbac_who_can_access", scanArgs, scanTick);
  // A rescan with the same parameters keeps its last result through a failure; other
  // parameters start without one.
  const shownResult = scan.data;

  const find = () => {
    setInitialNamespace(null);
    setSubmitted(true);
    setScanTick((t) => t + 1);
  };

  const loadingApi = api.isLoading;
  const namespacedText = initialNamespace
    ? `Namespaced (evaluated in ${initialNamespace.value}, where the request was denied. Uncheck for cluster-scoped resources.)`
    : "Namespaced (evaluate against the global namespace selector. Uncheck for cluster-scoped resources.)";

  let resultArea: ReactNode;
  if (!submitted) resultArea = <div className="secondary">Submit above to scan every known subject.</div>;
  else if (scan.isLoading) resultArea = <Spinner />;
  else
    resultArea = (
      <>
        {scan.error && <PanelError message={describeFailure(scan.error)} onRetry={find} />}
        {shownResult && <WhoCanResults result={shownResult} show={show} />}
      </>
    );

  return (
    <div className="rbac-view who-can-view" data-testid="rbac-who-can">
      <AnalysisToolbar title="Who can" compact={compact} extras={toolbarExtras}>
        <IconButton label="rbac-who-can-refresh" title="Refresh" disabled={loadingApi} onClick={() => setApiTick((t) => t + 1)}>
          <RefreshCw size={14} />
        </IconButton>
      </AnalysisToolbar>
      <div className="rbac-view-body">
        <div className="secondary small who-can-intro">{introText}</div>
        {api.error && (
          <PanelError message={`Could not list API resources: ${describeFailure(api.error)}`} onRetry={() => setApiTick((t) => t + 1)} />
        )}
        {api.data?.truncated && (
          <div className="warn-text small">{`API resource discovery is partial${api.data.stopReason ? `: ${api.data.stopReason}` : "."}`}</div>
        )}
        <div className="who-can-selects">
          <label>
            <span className="small secondary">apiGroup</span>
            <select
              aria-label="who-can-group"
              value={group}
              disabled={loadingApi || resources.length === 0}
              onChange={(e) => {
                const g = e.target.value;
                setGroup(g);
                const first = resources.find((r) => r.group === g);
                if (first) {
                  setResource(first.name);
                  setNamespaced(first.namespaced);
                }
              }}
            >
              {groups.length === 0 && <option value={group}>{group === "" ? "(core)" : group}</option>}
              {groups.map((g) => (
                <option key={g} value={g}>
                  {g === "" ? "(core)" : g}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="small secondary">resource (plural)</span>
            <select
              aria-label="who-can-resource"
              value={resource}
              disabled={loadingApi || groupResources.length === 0}
              onChange={(e) => {
                setResource(e.target.value);
                const r = groupResources.find((x) => x.name === e.target.value);
                if (r) setNamespaced(r.namespaced);
              }}
            >
              {!groupResources.some((r) => r.name === resource) && <option value={resource}>{resource}</option>}
              {groupResources.map((r) => (
                <option key={r.name} value={r.name}>
                  {r.name}
                  {r.namespaced ? "" : " (cluster-scoped)"}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="small secondary">verb</span>
            <select aria-label="who-can-verb" value={verb} onChange={(e) => setVerb(e.target.value)}>
              {verbs.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="small secondary">show</span>
            <select aria-label="who-can-show" value={show} onChange={(e) => setShow(e.target.value as WhoCanShow)}>
              <option value="any">Any</option>
              <option value="allowed">Allowed</option>
              <option value="denied">Denied</option>
            </select>
          </label>
        </div>
        <label className="who-can-namespaced">
          <input type="checkbox" checked={namespaced} onChange={(e) => setNamespaced(e.target.checked)} aria-label="who-can-namespaced" />
          <span>{namespacedText}</span>
        </label>
        <div>
          <button
            type="button"
            className="outline-button"
            data-testid="who-can-find"
            disabled={!resource || !verb || scan.isLoading}
            onClick={find}
          >
            Find subjects
          </button>
        </div>
        <div className="who-can-results">{resultArea}</div>
      </div>
    </div>
  );
}

function WhoCanResults({ result, show }: { result: WhoCanAccessResult; show: WhoCanShow }) {
  const rows = whoCanRows(result.results, show);
  return (
    <div data-testid="who-can-result">
      {result.truncated && (
        <div className="warn-text small">{partialScanText(result.evaluatedSubjects, result.totalSubjects, result.stopReason)}</div>
      )}
      <div className="who-can-counts" data-testid="who-can-counts">
        {whoCanCounts(result.results)}
      </div>
      <table className="who-can-table">
        <thead>
          <tr>
            <th>Kind</th>
            <th>Subject</th>
            <th>Verdict</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const v = verdictOf(r);
            return (
              <tr key={i} data-testid="who-can-row">
                <td>{r.kind}</td>
                <td className="mono">{r.namespace ? `${r.namespace}/${r.name}` : r.name}</td>
                <td>
                  {v === "error" ? (
                    <span className="cell-error" title={r.error}>
                      ?
                    </span>
                  ) : v === "allowed" ? (
                    <span className="cell-allowed">Y</span>
                  ) : (
                    <span className="cell-denied" title={r.reason}>
                      N
                    </span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
