// The bindings that reach one subject, direct ones first, each with its role,
// scope, how it reaches the subject and whether its role could be resolved.

import { useFailureText } from "../resourceView/requests";
import { useMemo, useState } from "react";
import type { ObjectSelection } from "../resourceView/model";
import { PanelError, Spinner } from "../../shared/ui";
import { entryKinds, ruleCountText, sortBindings, type Subject } from "./model";
import { useRbacRequest } from "./requests";
import type { MatchingBinding } from "../../ipc/rbacWire";

function bindingTarget(b: MatchingBinding): ObjectSelection {
  return {
    kind: b.kind === "RoleBinding" ? entryKinds.RoleBindings : entryKinds.ClusterRoleBindings,
    namespace: b.namespace ?? null,
    name: b.name,
  };
}

function roleTarget(b: MatchingBinding): ObjectSelection | null {
  if (b.resolutionError !== undefined) return null;
  if (b.roleRef.kind === "Role") return { kind: entryKinds.Roles, namespace: b.namespace ?? null, name: b.roleRef.name };
  if (b.roleRef.kind === "ClusterRole") return { kind: entryKinds.ClusterRoles, namespace: null, name: b.roleRef.name };
  return null;
}

function Link({ target, onOpen, children }: { target: ObjectSelection | null; onOpen?: (s: ObjectSelection) => void; children: string }) {
  if (!target || !onOpen) return <span>{children}</span>;
  return (
    <button type="button" className="link-button" onClick={() => onOpen(target)}>
      {children}
    </button>
  );
}

export function SubjectBindingsList({
  subject,
  context,
  refresh,
  onRetry,
  onOpen,
}: {
  subject: Subject;
  context: string | null;
  refresh: number;
  /** Retry of a failed read; without it the list asks again on its own. */
  onRetry?: () => void;
  onOpen?: (s: ObjectSelection) => void;
}) {
  const describeFailure = useFailureText();
  const args = useMemo(
    () => ({ kind: subject.kind, name: subject.name, namespace: subject.namespace, context, targetNamespace: null }),
    [subject, context],
  );
  const [retries, setRetries] = useState(0);
  const result = useRbacRequest("kubernetes_rbac_aggregate_subject_permissions", args, refresh + retries);
  const sorted = useMemo(() => sortBindings(result.data?.bindings ?? []), [result.data]);

  if (result.error)
    return (
      <PanelError
        message={`Could not read the bindings: ${describeFailure(result.error)}`}
        onRetry={onRetry ?? (() => setRetries((n) => n + 1))}
      />
    );
  if (!result.data || result.isLoading) return <Spinner />;
  return (
    <div className="subject-bindings" data-testid="subject-bindings">
      <div className="subject-bindings-heading">Bindings ({sorted.length})</div>
      {sorted.length === 0 && <div className="secondary small">No binding grants this subject anything.</div>}
      {sorted.map((b) => (
        <div key={`${b.kind}|${b.namespace ?? ""}|${b.name}`} className="subject-binding" data-testid="subject-binding">
          <div>
            <span className="small secondary">{b.kind}</span>{" "}
            <Link target={bindingTarget(b)} onOpen={onOpen}>
              {b.namespace ? `${b.namespace}/${b.name}` : b.name}
            </Link>{" "}
            {"->"} <span className="small secondary">{b.roleRef.kind}</span>{" "}
            <Link target={roleTarget(b)} onOpen={onOpen}>
              {b.roleRef.name}
            </Link>
            {b.resolutionError === undefined && <span className="secondary"> {ruleCountText(b.roleRules.length)}</span>}
          </div>
          <div className="small secondary">
            {b.namespace ? `in namespace ${b.namespace}` : "cluster-wide"} | {b.via !== undefined ? `via ${b.via}` : "direct"}
          </div>
          {b.resolutionError !== undefined && <div className="warn-text small">Broken: {b.resolutionError}</div>}
        </div>
      ))}
      {result.data.truncated && (
        <div className="warn-text small">Only part of the cluster's bindings and roles could be read, so some may be missing.</div>
      )}
    </div>
  );
}
