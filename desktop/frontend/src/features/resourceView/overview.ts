// The Overview tab's sections, built from an object's JSON.

import { containerStateText, formatAge, formatQuantity, type ContainerStatus } from "./format";
import { kindRef } from "./kinds";
import type { ExplorerKind, ObjectSelection } from "./model";
import { statusWordTone, type Tone } from "./tone";
import type { ExplorerKindRef } from "../../ipc/explorerWire";

export interface DetailRow {
  label: string;
  value: string;
  tone?: Exclude<Tone, "neutral">;
  secretKey?: string;
  /** The object the value names, opened when it is clicked. */
  open?: ObjectSelection;
}

/** The kind an owner reference names (its apiVersion and kind), when the cluster lists it. */
export type KindLookup = (apiVersion: string, kind: string) => ExplorerKind | undefined;

export function kindLookup(kinds: readonly ExplorerKind[]): KindLookup {
  return (apiVersion, kind) => {
    const slash = apiVersion.lastIndexOf("/");
    const group = slash < 0 ? "" : apiVersion.slice(0, slash);
    return kinds.find((k) => k.group === group && k.kind === kind);
  };
}

const rbacGroup = "rbac.authorization.k8s.io";
const roleKinds: Record<string, ExplorerKindRef> = {
  Role: { group: rbacGroup, version: "v1", kind: "Role", plural: "roles" },
  ClusterRole: { group: rbacGroup, version: "v1", kind: "ClusterRole", plural: "clusterroles" },
};
const serviceAccountKind: ExplorerKindRef = { group: "", version: "v1", kind: "ServiceAccount", plural: "serviceaccounts" };

/** A binding's role: a Role in the binding's own namespace, else a cluster-wide ClusterRole. */
function roleTarget(roleKind: string, name: string, bindingNamespace: string | null): ObjectSelection | undefined {
  if (!name) return undefined;
  if (roleKind === "Role") return bindingNamespace ? { kind: roleKinds.Role, namespace: bindingNamespace, name } : undefined;
  return roleKind === "ClusterRole" ? { kind: roleKinds.ClusterRole, namespace: null, name } : undefined;
}

export interface DetailSection {
  title: string;
  rows: DetailRow[];
}

type Json = Record<string, unknown>;

function at(o: unknown, path: string): unknown {
  let cur = o;
  for (const part of path.split(".")) {
    if (!cur || typeof cur !== "object" || Array.isArray(cur)) return undefined;
    cur = (cur as Json)[part];
  }
  return cur;
}

export function fieldText(v: unknown): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v);
}

const list = (v: unknown): Json[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Json[]) : []);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.map(fieldText) : []);
const map = (v: unknown): [string, unknown][] =>
  v && typeof v === "object" && !Array.isArray(v) ? Object.entries(v as Json).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)) : [];
const num = (v: unknown) => (typeof v === "number" ? v : 0);

function toneOf(t: Tone): DetailRow["tone"] {
  return t === "neutral" ? undefined : t;
}

class Builder {
  sections: DetailSection[] = [];
  section(title: string): DetailSection {
    const s = { title, rows: [] };
    this.sections.push(s);
    return s;
  }
}

function add(s: DetailSection, label: string, value: unknown, tone?: DetailRow["tone"]) {
  const text = fieldText(value);
  if (text !== "") s.rows.push(tone ? { label, value: text, tone } : { label, value: text });
}

function readyTone(ready: number, total: number): DetailRow["tone"] {
  return total === 0 ? undefined : ready < total ? "warning" : "ok";
}

function conditionTone(status: string): DetailRow["tone"] {
  return status === "False" ? "error" : status === "Unknown" ? "warning" : status === "True" ? "ok" : undefined;
}

function imagesOf(s: DetailSection, containers: unknown) {
  for (const c of list(containers)) add(s, fieldText(c.name), c.image);
}

export function objectSections(kind: ExplorerKindRef, obj: unknown, now: number, kindOf?: KindLookup): DetailSection[] {
  const b = new Builder();
  const meta = at(obj, "metadata");
  const summary = b.section("Summary");
  summary.rows.push({ label: "Kind", value: kind.group ? `${kind.kind} (${kind.group}/${kind.version})` : kind.kind });
  add(summary, "Name", at(meta, "name"));
  add(summary, "Namespace", at(meta, "namespace"));
  const created = fieldText(at(meta, "creationTimestamp"));
  if (created) summary.rows.push({ label: "Created", value: `${formatAge(created, now)} ago (${created})` });
  if (meta && typeof meta === "object" && "deletionTimestamp" in meta) {
    summary.rows.push({ label: "Deleting", value: fieldText(at(meta, "deletionTimestamp")), tone: "warning" });
  }
  const namespace = fieldText(at(meta, "namespace")) || null;
  for (const o of list(at(meta, "ownerReferences"))) {
    const row: DetailRow = {
      label: o.controller === true ? "Controlled by" : "Owned by",
      value: `${fieldText(o.kind)}/${fieldText(o.name)}`,
    };
    const owner = kindOf?.(fieldText(o.apiVersion), fieldText(o.kind));
    if (owner && fieldText(o.name) && (namespace || !owner.namespaced)) {
      row.open = { kind: kindRef(owner), namespace: owner.namespaced ? namespace : null, name: fieldText(o.name) };
    }
    summary.rows.push(row);
  }

  const g = kind.group;
  const k = kind.kind;
  if (g === "" && k === "Pod") {
    const pod = b.section("Pod");
    const phase = fieldText(at(obj, "status.phase"));
    add(pod, "Phase", phase, toneOf(statusWordTone(phase)));
    add(pod, "Node", at(obj, "spec.nodeName"));
    add(pod, "Pod IP", at(obj, "status.podIP"));
    add(pod, "Host IP", at(obj, "status.hostIP"));
    add(pod, "QoS class", at(obj, "status.qosClass"));
    add(pod, "Service account", at(obj, "spec.serviceAccountName"));
    add(pod, "Priority class", at(obj, "spec.priorityClassName"));
    const containers = b.section("Containers");
    const statuses = [...list(at(obj, "status.initContainerStatuses")), ...list(at(obj, "status.containerStatuses"))];
    if (statuses.length) {
      for (const st of statuses) {
        const state = containerStateText(st as ContainerStatus);
        containers.rows.push({ label: fieldText(st.name), value: `${state.text} | ${fieldText(st.image)}`, tone: state.tone });
      }
    } else imagesOf(containers, at(obj, "spec.containers"));
  } else if (g === "apps" && ["Deployment", "StatefulSet", "ReplicaSet", "DaemonSet"].includes(k)) {
    const s = b.section(k);
    const daemon = k === "DaemonSet";
    const ready = num(at(obj, daemon ? "status.numberReady" : "status.readyReplicas"));
    const total = num(at(obj, daemon ? "status.desiredNumberScheduled" : "spec.replicas"));
    s.rows.push({ label: "Ready", value: `${ready}/${total}`, ...(readyTone(ready, total) ? { tone: readyTone(ready, total) } : {}) });
    add(s, "Up-to-date", at(obj, daemon ? "status.updatedNumberScheduled" : "status.updatedReplicas"));
    add(s, "Available", at(obj, daemon ? "status.numberAvailable" : "status.availableReplicas"));
    add(s, "Strategy", at(obj, "spec.strategy.type") ?? at(obj, "spec.updateStrategy.type"));
    add(
      s,
      "Selector",
      map(at(obj, "spec.selector.matchLabels"))
        .map(([key, v]) => `${key}=${fieldText(v)}`)
        .join(","),
    );
    imagesOf(b.section("Container images"), at(obj, "spec.template.spec.containers"));
  } else if (g === "" && k === "Service") {
    const s = b.section("Service");
    add(s, "Type", at(obj, "spec.type"));
    add(s, "Cluster IP", at(obj, "spec.clusterIP"));
    add(s, "External name", at(obj, "spec.externalName"));
    add(
      s,
      "Load balancer",
      list(at(obj, "status.loadBalancer.ingress"))
        .map((i) => fieldText(i.ip) || fieldText(i.hostname))
        .filter((x) => x)
        .join(", "),
    );
    const ports = b.section("Ports");
    for (const p of list(at(obj, "spec.ports"))) {
      const node = fieldText(p.nodePort);
      ports.rows.push({
        label: fieldText(p.name) || fieldText(p.port),
        value: `${fieldText(p.port)} -> ${fieldText(p.targetPort)}/${fieldText(p.protocol) || "TCP"}${node ? ` (node ${node})` : ""}`,
      });
    }
    const sel = b.section("Selector");
    for (const [key, v] of map(at(obj, "spec.selector"))) add(sel, key, v);
  } else if (g === "" && k === "Node") {
    const s = b.section("Node");
    for (const a of list(at(obj, "status.addresses"))) add(s, fieldText(a.type), a.address);
    add(s, "Kubelet", at(obj, "status.nodeInfo.kubeletVersion"));
    add(s, "OS image", at(obj, "status.nodeInfo.osImage"));
    add(s, "Architecture", at(obj, "status.nodeInfo.architecture"));
    add(s, "Container runtime", at(obj, "status.nodeInfo.containerRuntimeVersion"));
    add(s, "Unschedulable", at(obj, "spec.unschedulable"), "warning");
    const alloc = b.section("Allocatable");
    for (const [key, v] of map(at(obj, "status.allocatable"))) {
      const memory = key === "memory" || key === "ephemeral-storage" || key.startsWith("hugepages-");
      add(alloc, key, memory ? formatQuantity(fieldText(v)) : v);
    }
    const taints = b.section("Taints");
    for (const t of list(at(obj, "spec.taints")))
      taints.rows.push({ label: fieldText(t.key), value: `${fieldText(t.value)}:${fieldText(t.effect)}` });
  } else if (g === "" && (k === "ConfigMap" || k === "Secret")) {
    add(b.section(k), "Type", at(obj, "type"));
    const data = b.section("Data");
    for (const [key, v] of map(at(obj, "data"))) {
      const text = fieldText(v);
      if (k === "Secret") data.rows.push({ label: key, value: text, secretKey: key });
      else data.rows.push({ label: key, value: text.length > 120 ? `${text.length} characters` : text });
    }
    for (const [key] of map(at(obj, "binaryData"))) data.rows.push({ label: key, value: "binary data" });
  } else if (g === "rbac.authorization.k8s.io" && (k === "Role" || k === "ClusterRole")) {
    const rules = b.section("Rules");
    for (const r of list(at(obj, "rules"))) {
      const groups = strings(r.apiGroups).filter((x) => x);
      const names = strings(r.resourceNames);
      let value = [...strings(r.resources), ...strings(r.nonResourceURLs)].join(", ");
      if (groups.length) value += ` (${groups.join(", ")})`;
      if (names.length) value += ` | names: ${names.join(", ")}`;
      rules.rows.push({ label: strings(r.verbs).join(", "), value });
    }
    const agg = b.section("Aggregation");
    for (const sel of list(at(obj, "aggregationRule.clusterRoleSelectors"))) {
      const parts = map(sel.matchLabels).map(([key, v]) => `${key}=${fieldText(v)}`);
      for (const e of list(sel.matchExpressions)) {
        const values = strings(e.values);
        parts.push(`${fieldText(e.key)} ${fieldText(e.operator)}${values.length ? ` (${values.join(", ")})` : ""}`);
      }
      agg.rows.push({ label: "Selector", value: parts.join(",") });
    }
  } else if (g === "rbac.authorization.k8s.io" && (k === "RoleBinding" || k === "ClusterRoleBinding")) {
    const roleKind = fieldText(at(obj, "roleRef.kind"));
    const roleName = fieldText(at(obj, "roleRef.name"));
    const role = roleTarget(roleKind, roleName, k === "RoleBinding" ? namespace : null);
    b.section("Binding").rows.push({ label: "Role", value: `${roleKind}/${roleName}`, ...(role && { open: role }) });
    const subjects = b.section("Subjects");
    for (const s of list(at(obj, "subjects"))) {
      const ns = fieldText(s.namespace);
      const name = fieldText(s.name);
      const row: DetailRow = { label: fieldText(s.kind), value: ns ? `${ns}/${name}` : name };
      // Users and groups are no objects of the cluster; a service account is.
      if (fieldText(s.kind) === "ServiceAccount" && name && (ns || namespace))
        row.open = { kind: serviceAccountKind, namespace: ns || namespace, name };
      subjects.rows.push(row);
    }
  }

  const conditions = b.section("Conditions");
  for (const c of list(at(obj, "status.conditions"))) {
    const status = fieldText(c.status);
    const when = fieldText(c.lastTransitionTime);
    const parts = [status, fieldText(c.reason), when ? `${formatAge(when, now)} ago` : "", fieldText(c.message)].filter((x) => x);
    const tone = conditionTone(status);
    conditions.rows.push(
      tone ? { label: fieldText(c.type), value: parts.join(" | "), tone } : { label: fieldText(c.type), value: parts.join(" | ") },
    );
  }
  const labels = b.section("Labels");
  for (const [key, v] of map(at(meta, "labels"))) add(labels, key, v);
  const annotations = b.section("Annotations");
  for (const [key, v] of map(at(meta, "annotations"))) {
    if (key !== "kubectl.kubernetes.io/last-applied-configuration") add(annotations, key, v);
  }
  return b.sections.filter((s) => s.rows.length);
}

export const loggableKinds = [
  "/Pod",
  "/ReplicationController",
  "apps/Deployment",
  "apps/StatefulSet",
  "apps/DaemonSet",
  "apps/ReplicaSet",
  "batch/Job",
  "batch/CronJob",
];
