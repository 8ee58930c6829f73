// Wire records of RBAC: role and binding lists, subject permissions, access
// checks and the access matrix.
// Key conventions as in src/ipc/wire.ts.

import type { ClusterTarget } from "./wire";

export interface RbacList<T> {
  items: T[];
  truncated: boolean;
  limit: number;
  stopReason?: string;
}

export interface RoleSummary {
  name: string;
  namespace: string;
  ruleCount: number;
}
export interface ClusterRoleSummary {
  name: string;
  ruleCount: number;
  aggregated: boolean;
}
export interface RoleRefDto {
  apiGroup: string;
  kind: string;
  name: string;
}
export interface SubjectDto {
  kind: string;
  name: string;
  namespace?: string;
  apiGroup?: string;
}
export interface RoleBindingSummary {
  name: string;
  namespace: string;
  roleRef: RoleRefDto;
  subjects: SubjectDto[];
}
export interface ClusterRoleBindingSummary {
  name: string;
  roleRef: RoleRefDto;
  subjects: SubjectDto[];
}
export interface ServiceAccountSummary {
  name: string;
  namespace: string;
}
export interface DiscoveredSubjects {
  users: string[];
  groups: string[];
  truncated: boolean;
  limit: number;
  stopReason?: string;
}
export interface ApiResourceSummary {
  group: string;
  version: string;
  kind: string;
  name: string;
  namespaced: boolean;
  supportedVerbs: string[];
}
export interface PolicyRuleDto {
  verbs: string[];
  apiGroups: string[];
  resources: string[];
  resourceNames: string[];
  nonResourceUrls: string[];
}
export interface RuleSource {
  bindingKind: string;
  bindingName: string;
  bindingNamespace?: string;
  roleKind: string;
  roleName: string;
}
export interface MatchingBinding {
  kind: "RoleBinding" | "ClusterRoleBinding";
  name: string;
  namespace?: string;
  roleRef: RoleRefDto;
  roleRules: PolicyRuleDto[];
  resolutionError?: string;
  via?: string;
}
export interface SourcedRule extends PolicyRuleDto {
  source: RuleSource;
}
export interface SubjectPermissions {
  bindings: MatchingBinding[];
  rules: SourcedRule[];
  truncated: boolean;
  stopReason?: string;
}
export type SubjectKind = "ServiceAccount" | "User" | "Group";
export interface WhoCanAccessRequest extends ClusterTarget {
  group: string;
  resource: string;
  verb: string;
  targetNamespace: string | null;
  namespaced: boolean;
  requestId: string;
}
export interface SubjectAccessResult {
  kind: string;
  name: string;
  namespace?: string;
  allowed: boolean;
  denied: boolean;
  reason?: string;
  error?: string;
}
/** Whether who-can can answer for the signed-in user, and what it may not do when not. */
export interface WhoCanReadiness {
  ready: boolean;
  missing: string[];
}
export interface WhoCanAccessResult {
  results: SubjectAccessResult[];
  evaluatedSubjects: number;
  totalSubjects: number;
  truncated: boolean;
  inventoryTruncated: boolean;
  stopReason?: string;
}
export interface MatrixRequest extends ClusterTarget {
  subjectKind: "Self" | SubjectKind;
  subjectName: string;
  subjectNamespace: string | null;
  targetNamespace: string | null;
  requestId: string;
}
export interface MatrixStart {
  sessionId: string;
  resources: ApiResourceSummary[];
  totalCells: number;
  inventoryTruncated: boolean;
}
export interface AccessCell {
  allowed: boolean;
  denied: boolean;
  reason?: string;
  error?: string;
}
export interface MatrixCell {
  resourceIndex: number;
  verb: string;
  result: AccessCell;
}
export interface MatrixBatch {
  cells: MatrixCell[];
  evaluatedCells: number;
  errorCells: number;
  hasPending: boolean;
  stopReason: string | null;
  requiresRefresh: boolean;
}
