// Wire records of the resource explorer: kinds, lists, objects, events, related
// resources and pod logs.
// Key conventions as in src/ipc/wire.ts.

export type ExplorerCategory = "Workloads" | "Network" | "Config" | "Storage" | "Access Control" | "Cluster" | "Custom Resources";

export interface ExplorerKind {
  group: string;
  version: string;
  kind: string;
  plural: string;
  namespaced: boolean;
  category: ExplorerCategory;
}
export interface ExplorerKindList {
  items: ExplorerKind[];
  truncated: boolean;
}
export interface ExplorerKindRef {
  group: string;
  version: string;
  kind: string;
  plural: string;
}
export interface ExplorerListRequest {
  kind: ExplorerKindRef;
  namespace: string | null;
  labelSelector: string | null;
  fieldSelector: string | null;
  pageSize: number | null;
  continueToken: string | null;
}
export interface ExplorerColumn {
  name: string;
  type: string;
  format: string;
  description: string;
  priority: number;
}
export interface ExplorerOwnerRef {
  apiVersion: string;
  kind: string;
  name: string;
  uid: string;
  controller: boolean;
}
export interface ExplorerRow {
  uid: string;
  name: string;
  namespace: string | null;
  cells: string[];
  labels: Record<string, string>;
  ownerReferences: ExplorerOwnerRef[];
  creationTimestamp: string;
}
export interface ExplorerList {
  columns: ExplorerColumn[];
  rows: ExplorerRow[];
  continueToken: string | null;
  remainingItemCount: number | null;
}
export interface ExplorerObjectRequest {
  kind: ExplorerKindRef;
  namespace: string | null;
  name: string;
}
export interface ExplorerObject {
  object: unknown;
  yaml: string;
}
export interface RevealedSecretValue {
  text: string | null;
  byteLength: number;
}
export interface ExplorerEvent {
  type: string;
  reason: string;
  message: string;
  count: number;
  lastSeen: string | null;
  source: string;
}
export interface RelatedResource {
  kind: string;
  name: string;
  namespace: string | null;
  group: string;
  version: string;
  plural: string | null;
}
export interface RelatedGroup {
  title: string;
  empty: string;
  items: RelatedResource[];
}
export interface RelatedResources {
  owners: RelatedResource[];
  children: RelatedResource[];
  groups: RelatedGroup[];
  truncated: boolean;
}
export interface LogContainer {
  name: string;
  init: boolean;
  state: "waiting" | "running" | "terminated" | "unknown";
  reason: string | null;
  restartCount: number;
  hasPrevious: boolean;
}
export interface LogPod {
  name: string;
  namespace: string;
  phase: string;
  ready: boolean;
  restarts: number;
  containers: LogContainer[];
  defaultContainer: string | null;
}
export interface LogTargets {
  pods: LogPod[];
  truncated: boolean;
}
export interface PodLogRequest {
  namespace: string;
  pod: string;
  container: string | null;
  previous: boolean;
  tailLines: number;
}
export interface PodLogSnapshot {
  lines: string[];
  truncated: boolean;
}
/** `partial`: the last of `lines` is a piece of a longer line, which the first line of the next
 *  lines event continues. */
export type PodLogEvent = { type: "lines"; lines: string[]; partial?: boolean } | { type: "ended"; reason: string };
