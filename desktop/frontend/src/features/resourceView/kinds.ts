// Kinds: their keys, the default kind, the groups of the kinds list and the kind search.

import type { ExplorerKind, ExplorerKindRef, ObjectSelection } from "./model";

export const defaultExplorerKind: ExplorerKind = {
  group: "",
  version: "v1",
  kind: "Pod",
  plural: "pods",
  namespaced: true,
  category: "Workloads",
};

export function kindRef(k: ExplorerKindRef): ExplorerKindRef {
  return { group: k.group, version: k.version, kind: k.kind, plural: k.plural };
}

/** group/version/plural: widths, the query key, matching the opened object. */
export function kindKey(k: ExplorerKindRef): string {
  return `${k.group}/${k.version}/${k.plural}`;
}

/** group/kind: selection in the kinds list ("/Pod" for the core Pod). */
export function navKey(k: { group: string; kind: string }): string {
  return `${k.group}/${k.kind}`;
}

export function selectionKey(s: ObjectSelection): string {
  return `${kindKey(s.kind)}/${s.namespace ?? ""}/${s.name}`;
}

export const kindAliases: Record<string, string> = {
  po: "/Pod",
  deploy: "apps/Deployment",
  rs: "apps/ReplicaSet",
  sts: "apps/StatefulSet",
  ds: "apps/DaemonSet",
  cj: "batch/CronJob",
  svc: "/Service",
  ep: "/Endpoints",
  ing: "networking.k8s.io/Ingress",
  netpol: "networking.k8s.io/NetworkPolicy",
  cm: "/ConfigMap",
  ns: "/Namespace",
  no: "/Node",
  pv: "/PersistentVolume",
  pvc: "/PersistentVolumeClaim",
  sa: "/ServiceAccount",
  ev: "/Event",
  hpa: "autoscaling/HorizontalPodAutoscaler",
  pdb: "policy/PodDisruptionBudget",
  sc: "storage.k8s.io/StorageClass",
  crd: "apiextensions.k8s.io/CustomResourceDefinition",
  crds: "apiextensions.k8s.io/CustomResourceDefinition",
  quota: "/ResourceQuota",
  limits: "/LimitRange",
  csr: "certificates.k8s.io/CertificateSigningRequest",
  rc: "/ReplicationController",
};

/** Kinds matching the query, best first; ties keep list order. */
export function searchKinds(kinds: readonly ExplorerKind[], query: string): ExplorerKind[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...kinds];
  const scored: { k: ExplorerKind; score: number; i: number }[] = [];
  kinds.forEach((k, i) => {
    const names = [k.kind.toLowerCase(), k.plural.toLowerCase()];
    let score: number | null = null;
    if (kindAliases[q] === navKey(k)) score = 0;
    else if (names.includes(q)) score = 1;
    else if (names.some((n) => n.startsWith(q))) score = 2;
    else if ([...names, k.group.toLowerCase()].some((n) => n.includes(q))) score = 3;
    if (score !== null) scored.push({ k, score, i });
  });
  return scored.sort((a, b) => a.score - b.score || a.i - b.i).map((s) => s.k);
}

export interface KindGroup {
  title: string;
  kinds: ExplorerKind[];
}

export function kindGroups(kinds: readonly ExplorerKind[]): KindGroup[] {
  const groups: KindGroup[] = [];
  for (const k of kinds) {
    let g = groups.find((x) => x.title === k.category);
    if (!g) groups.push((g = { title: k.category, kinds: [] }));
    g.kinds.push(k);
  }
  return groups;
}

export const collapsedKindGroups = ["Cluster", "Custom Resources"];

export function kindTestId(k: { group: string; kind: string }): string {
  return `explorer-kind-${k.group || "core"}-${k.kind}`;
}
