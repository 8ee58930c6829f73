// The drill-down of a checked matrix cell: a popover listing the subject's
// rules that match the cell's resource and verb, with the binding and role
// each comes from.

import { Popover } from "radix-ui";
import { X } from "lucide-react";
import { ruleMatches } from "./matrix";
import type { ApiResourceSummary, SourcedRule } from "../../ipc/rbacWire";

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

/** The popover's content, for the root that the cell's button opens. */
export function DrillDownContent({ resource, verb, rules }: { resource: ApiResourceSummary; verb: string; rules: readonly SourcedRule[] }) {
  const header = `${resource.group ? `${resource.group}/` : ""}${resource.kind} | ${verb}`;
  return (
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
  );
}
