// The RBAC viewer's own records: its seven views, the table form of each
// inventory list, the fallback detail sections, the order of a subject's
// bindings and the texts of partial answers and who-can counts.

import type { KubeconfigSourceRef } from "../../ipc/wire";
import type { DetailSection } from "../resourceView/overview";
import type { WhoCanQuery } from "../resourceView/rbacLinks";
import type { ExplorerColumn, ExplorerKindRef, ExplorerList, ExplorerRow } from "../../ipc/explorerWire";
import type {
  ClusterRoleBindingSummary,
  ClusterRoleSummary,
  MatchingBinding,
  RoleBindingSummary,
  RoleRefDto,
  RoleSummary,
  ServiceAccountSummary,
  SubjectAccessResult,
  SubjectDto,
} from "../../ipc/rbacWire";

export type InventoryEntry = "Roles" | "ClusterRoles" | "RoleBindings" | "ClusterRoleBindings" | "ServiceAccounts";
export type RbacEntry = InventoryEntry | "SubjectAccess" | "WhoCan";

export interface EntryInfo {
  entry: RbacEntry;
  label: string;
  group: "Resources" | "Analysis";
  testId: string;
}

export const rbacEntries: EntryInfo[] = [
  { entry: "Roles", label: "Roles", group: "Resources", testId: "rbac-nav-roles" },
  { entry: "ClusterRoles", label: "ClusterRoles", group: "Resources", testId: "rbac-nav-clusterroles" },
  { entry: "RoleBindings", label: "RoleBindings", group: "Resources", testId: "rbac-nav-rolebindings" },
  { entry: "ClusterRoleBindings", label: "ClusterRoleBindings", group: "Resources", testId: "rbac-nav-clusterrolebindings" },
  { entry: "ServiceAccounts", label: "ServiceAccounts", group: "Resources", testId: "rbac-nav-serviceaccounts" },
  { entry: "SubjectAccess", label: "Subject access", group: "Analysis", testId: "rbac-nav-subject-access" },
  { entry: "WhoCan", label: "Who can", group: "Analysis", testId: "rbac-nav-who-can" },
];

export function isInventoryEntry(e: RbacEntry): e is InventoryEntry {
  return e !== "SubjectAccess" && e !== "WhoCan";
}

export const namespacedEntries: readonly InventoryEntry[] = ["Roles", "RoleBindings", "ServiceAccounts"];

const rbacGroup = "rbac.authorization.k8s.io";

export const entryKinds: Record<InventoryEntry, ExplorerKindRef> = {
  Roles: { group: rbacGroup, version: "v1", kind: "Role", plural: "roles" },
  ClusterRoles: { group: rbacGroup, version: "v1", kind: "ClusterRole", plural: "clusterroles" },
  RoleBindings: { group: rbacGroup, version: "v1", kind: "RoleBinding", plural: "rolebindings" },
  ClusterRoleBindings: { group: rbacGroup, version: "v1", kind: "ClusterRoleBinding", plural: "clusterrolebindings" },
  ServiceAccounts: { group: "", version: "v1", kind: "ServiceAccount", plural: "serviceaccounts" },
};

export function entryOfKind(kind: string): InventoryEntry | null {
  for (const [entry, ref] of Object.entries(entryKinds) as [InventoryEntry, ExplorerKindRef][]) {
    if (ref.kind === kind) return entry;
  }
  return null;
}

/** Label search of the navigation: label contains the query; those starting with it first. */
export function searchEntries(query: string): EntryInfo[] {
  const q = query.trim().toLowerCase();
  const hits = rbacEntries.filter((e) => e.label.toLowerCase().includes(q));
  return [...hits.filter((e) => e.label.toLowerCase().startsWith(q)), ...hits.filter((e) => !e.label.toLowerCase().startsWith(q))];
}

export type InventoryItem = RoleSummary | ClusterRoleSummary | RoleBindingSummary | ClusterRoleBindingSummary | ServiceAccountSummary;

export interface RbacInventoryList {
  items: InventoryItem[];
  isLoading: boolean;
  error: string | null;
  truncated: boolean;
  limit: number;
  stopReason: string | null;
}

export const emptyInventoryList: RbacInventoryList = {
  items: [],
  isLoading: true,
  error: null,
  truncated: false,
  limit: 0,
  stopReason: null,
};

export function roleRefText(ref: RoleRefDto): string {
  return `${ref.kind}/${ref.name}`;
}

export function subjectText(s: SubjectDto): string {
  return `${s.kind}:${s.namespace ? `${s.namespace}/${s.name}` : s.name}`;
}

function column(name: string, type: string, priority = 0): ExplorerColumn {
  return { name, type, format: name === "Name" ? "name" : "", description: "", priority };
}

const entryColumns: Record<InventoryEntry, ExplorerColumn[]> = {
  Roles: [column("Name", "string"), column("Namespace", "string"), column("Rules", "integer")],
  ClusterRoles: [column("Name", "string"), column("Rules", "integer"), column("Aggregated", "string")],
  RoleBindings: [
    column("Name", "string"),
    column("Namespace", "string"),
    column("Role", "string"),
    column("Subjects", "integer"),
    column("Subject names", "string", 1),
  ],
  ClusterRoleBindings: [
    column("Name", "string"),
    column("Role", "string"),
    column("Subjects", "integer"),
    column("Subject names", "string", 1),
  ],
  ServiceAccounts: [column("Name", "string"), column("Namespace", "string")],
};

function entryCells(entry: InventoryEntry, item: InventoryItem): string[] {
  switch (entry) {
    case "Roles": {
      const r = item as RoleSummary;
      return [r.name, r.namespace, String(r.ruleCount)];
    }
    case "ClusterRoles": {
      const r = item as ClusterRoleSummary;
      return [r.name, String(r.ruleCount), r.aggregated ? "Yes" : ""];
    }
    case "RoleBindings": {
      const b = item as RoleBindingSummary;
      return [b.name, b.namespace, roleRefText(b.roleRef), String(b.subjects.length), b.subjects.map(subjectText).join(", ")];
    }
    case "ClusterRoleBindings": {
      const b = item as ClusterRoleBindingSummary;
      return [b.name, roleRefText(b.roleRef), String(b.subjects.length), b.subjects.map(subjectText).join(", ")];
    }
    case "ServiceAccounts": {
      const s = item as ServiceAccountSummary;
      return [s.name, s.namespace];
    }
  }
}

function itemNamespace(item: InventoryItem): string | null {
  const ns = (item as { namespace?: string }).namespace;
  return ns ? ns : null;
}

/** The table form of a list, or null while it has no items and loads or has failed. */
export function inventoryTable(entry: InventoryEntry, list: RbacInventoryList): ExplorerList | null {
  if (list.items.length === 0 && (list.isLoading || list.error !== null)) return null;
  const rows: ExplorerRow[] = list.items.map((item) => ({
    uid: `${itemNamespace(item) ?? ""}/${item.name}`,
    name: item.name,
    namespace: itemNamespace(item),
    cells: entryCells(entry, item),
    labels: {},
    ownerReferences: [],
    creationTimestamp: null as unknown as string,
  }));
  return { columns: entryColumns[entry], rows, continueToken: null, remainingItemCount: null } as ExplorerList;
}

/** The detail's sections for an object that cannot be read itself. */
export function fallbackSections(entry: InventoryEntry, item: InventoryItem): DetailSection[] {
  const subjectsSection = (subjects: SubjectDto[]): DetailSection => ({
    title: "Subjects",
    rows: subjects.map((s) => ({ label: s.kind, value: s.namespace ? `${s.namespace}/${s.name}` : s.name })),
  });
  let sections: DetailSection[];
  switch (entry) {
    case "Roles":
      sections = [{ title: "Summary", rows: [{ label: "Rules", value: String((item as RoleSummary).ruleCount) }] }];
      break;
    case "ClusterRoles": {
      const r = item as ClusterRoleSummary;
      sections = [
        {
          title: "Summary",
          rows: [
            { label: "Rules", value: String(r.ruleCount) },
            { label: "Aggregated", value: r.aggregated ? "Yes" : "No" },
          ],
        },
      ];
      break;
    }
    case "RoleBindings":
    case "ClusterRoleBindings": {
      const b = item as RoleBindingSummary;
      sections = [{ title: "Summary", rows: [{ label: "Role", value: roleRefText(b.roleRef) }] }, subjectsSection(b.subjects)];
      break;
    }
    case "ServiceAccounts":
      sections = [];
  }
  return sections.filter((s) => s.rows.length > 0);
}

export function partialListText(limit: number, stopReason: string | null | undefined): string {
  return `Showing a partial list (up to ${limit} items)${stopReason ? `: ${stopReason}` : "."}`;
}

// ---- subjects -------------------------------------------------------------------------------

export type MatrixSubjectKind = "Self" | "ServiceAccount" | "User" | "Group";

export interface Subject {
  kind: MatrixSubjectKind;
  name: string;
  namespace: string | null;
}

export const selfSubject: Subject = { kind: "Self", name: "", namespace: null };

/** Direct before via; cluster-wide before namespaced; then namespace "/" name in locale order. */
export function sortBindings(bindings: readonly MatchingBinding[]): MatchingBinding[] {
  const key = (b: MatchingBinding) => `${b.namespace ?? ""}/${b.name}`;
  return [...bindings].sort((a, b) => {
    const via = Number(a.via !== undefined) - Number(b.via !== undefined);
    if (via) return via;
    const scope = Number(a.namespace !== undefined) - Number(b.namespace !== undefined);
    if (scope) return scope;
    return key(a).localeCompare(key(b));
  });
}

export function ruleCountText(n: number): string {
  return `(${n} ${n === 1 ? "rule" : "rules"})`;
}

// ---- who can --------------------------------------------------------------------------------

export type { WhoCanQuery };

export interface RbacPanelInitial {
  whoCan: WhoCanQuery | null;
  pin: { context: string | null; namespace: string | null; source: KubeconfigSourceRef | null } | null;
}

export type WhoCanShow = "any" | "allowed" | "denied";

export function verdictOf(r: SubjectAccessResult): "allowed" | "denied" | "error" {
  if (r.error !== undefined) return "error";
  return r.allowed ? "allowed" : "denied";
}

export function whoCanCounts(results: readonly SubjectAccessResult[]): string {
  const count = (v: string) => results.filter((r) => verdictOf(r) === v).length;
  const e = count("error");
  return `${count("allowed")} allowed | ${count("denied")} denied | ${e} error${e === 1 ? "" : "s"} | ${results.length} total`;
}

/** Allowed, then denied, then errors, each in the back end's order; the filter drops groups. */
export function whoCanRows(results: readonly SubjectAccessResult[], show: WhoCanShow): SubjectAccessResult[] {
  const groups = show === "allowed" ? ["allowed"] : show === "denied" ? ["denied"] : ["allowed", "denied", "error"];
  return groups.flatMap((g) => results.filter((r) => verdictOf(r) === g));
}

export function partialScanText(evaluated: number, total: number, stopReason: string | undefined): string {
  return `Partial scan: evaluated ${evaluated} of ${total} discovered subjects${stopReason ? ` (${stopReason})` : ""}.`;
}
