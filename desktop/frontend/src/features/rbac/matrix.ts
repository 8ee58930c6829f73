// The permission matrix of one subject: the session driver that starts a
// back-end session and runs its batches one after another (with pause,
// resume and disposal), and the cell states, previews, hints and filter that
// the matrix view draws from it.

import type { AccessCell, ApiResourceSummary, MatrixBatch, MatrixRequest, MatrixStart, SourcedRule } from "../../ipc/rbacWire";

export const verbs = ["get", "list", "watch", "create", "update", "patch", "delete", "deletecollection"] as const;
export type Verb = (typeof verbs)[number];

export type MatrixPhase = "discovering" | "checking" | "pausing" | "paused" | "complete" | "error";

export interface MatrixData {
  resources: ApiResourceSummary[];
  /** Per resource index, the verdict of each checked verb. */
  results: Record<string, AccessCell>[];
  totalCells: number;
  evaluatedCells: number;
  errorCells: number;
  inventoryTruncated: boolean;
}

export interface PermissionMatrixState {
  data: MatrixData | null;
  phase: MatrixPhase;
  message: string | null;
  canResume: boolean;
}

export const initialMatrixState: PermissionMatrixState = { data: null, phase: "discovering", message: null, canResume: true };

/** What the driver needs of the back end; the page wires it to the commands. */
export interface MatrixDeps {
  newRequestId(): string;
  start(request: MatrixRequest): Promise<MatrixStart>;
  /** One batch; `onProgress` gets the snapshots of its fresh channel. */
  next(sessionId: string, requestId: string, onProgress: (batch: MatrixBatch) => void): Promise<MatrixBatch>;
  dispose(sessionId: string): void;
  cancel(requestId: string): void;
}

export interface MatrixControl {
  pause(): void;
  resume(): void;
  /** Ends the session: no state reaches the view any more. */
  dispose(): void;
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

function sameCell(a: AccessCell | undefined, b: AccessCell): boolean {
  return !!a && a.allowed === b.allowed && a.denied === b.denied && a.reason === b.reason && a.error === b.error;
}

function sameRow(a: Record<string, AccessCell> | undefined, b: Record<string, AccessCell>): boolean {
  if (!a) return false;
  const keys = Object.keys(b);
  return keys.length === Object.keys(a).length && keys.every((verb) => sameCell(a[verb], b[verb]));
}

/**
 * The results rebuilt from a snapshot, or null when the snapshot is older than what is shown.
 * A row whose cells the snapshot did not change keeps its object, so that only changed rows
 * are drawn again.
 */
export function mergeBatch(data: MatrixData | null, batch: MatrixBatch): MatrixData | null {
  if (!data || batch.requiresRefresh || batch.evaluatedCells < data.evaluatedCells) return null;
  const results: Record<string, AccessCell>[] = data.resources.map(() => ({}));
  for (const cell of batch.cells) {
    const row = results[cell.resourceIndex];
    if (row) row[cell.verb] = cell.result;
  }
  for (let i = 0; i < results.length; i++) if (sameRow(data.results[i], results[i])) results[i] = data.results[i];
  return { ...data, results, evaluatedCells: batch.evaluatedCells, errorCells: batch.errorCells };
}

/**
 * Starts one matrix session for `request` (its request id is filled in) and
 * drives its batches until nothing is pending, a pause, a stop or disposal.
 */
export function runPermissionMatrix(
  deps: MatrixDeps,
  request: Omit<MatrixRequest, "requestId">,
  enabled: boolean,
  onState: (state: PermissionMatrixState) => void,
): MatrixControl {
  let disposed = false;
  let pauseRequested = false;
  let running = false;
  let canResume = true;
  let sessionId: string | null = null;
  let inFlight: string | null = null;
  let data: MatrixData | null = null;
  let phase: MatrixPhase = "discovering";
  let message: string | null = null;

  const write = (next: MatrixPhase, msg: string | null = null) => {
    phase = next;
    message = msg;
    if (!disposed) onState({ data, phase, message, canResume });
  };
  const merge = (batch: MatrixBatch): boolean => {
    const merged = mergeBatch(data, batch);
    if (merged) data = merged;
    return merged !== null;
  };

  const loop = async () => {
    if (running || disposed || pauseRequested || sessionId === null || data === null) return;
    running = true;
    write("checking");
    try {
      while (!disposed && !pauseRequested) {
        const requestId = deps.newRequestId();
        inFlight = requestId;
        let batch: MatrixBatch;
        try {
          batch = await deps.next(sessionId, requestId, (m) => {
            if (disposed || inFlight !== requestId || m.requiresRefresh) return;
            if (merge(m)) write(pauseRequested ? "pausing" : "checking");
          });
        } catch (err) {
          inFlight = null;
          pauseRequested = true;
          write("paused", errorMessage(err));
          return;
        }
        inFlight = null;
        if (disposed) return;
        if (batch.requiresRefresh) {
          pauseRequested = true;
          canResume = false;
          write("paused", batch.stopReason);
          return;
        }
        merge(batch);
        if (!batch.hasPending) {
          write("complete");
          return;
        }
        if (pauseRequested || batch.stopReason) {
          pauseRequested = true;
          write("paused", batch.stopReason && batch.stopReason !== "cancelled" ? batch.stopReason : null);
          return;
        }
        write("checking");
      }
    } finally {
      running = false;
    }
  };

  const begin = async () => {
    write("discovering");
    if (!enabled) return;
    const requestId = deps.newRequestId();
    inFlight = requestId;
    let started: MatrixStart;
    try {
      started = await deps.start({ ...request, requestId });
    } catch (err) {
      inFlight = null;
      write("error", errorMessage(err));
      return;
    }
    inFlight = null;
    if (disposed) {
      deps.dispose(started.sessionId);
      return;
    }
    sessionId = started.sessionId;
    data = {
      resources: started.resources,
      results: started.resources.map(() => ({})),
      totalCells: started.totalCells,
      evaluatedCells: 0,
      errorCells: 0,
      inventoryTruncated: started.inventoryTruncated,
    };
    if (started.totalCells === 0) write("complete");
    else void loop();
  };

  void begin();

  return {
    pause() {
      if (disposed) return;
      pauseRequested = true;
      if (inFlight !== null && running) {
        write("pausing", message);
        deps.cancel(inFlight);
      } else if (phase === "checking") {
        write("paused");
      }
    },
    resume() {
      if (disposed || running || sessionId === null || !canResume) return;
      pauseRequested = false;
      void loop();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (inFlight !== null) deps.cancel(inFlight);
      if (sessionId !== null) deps.dispose(sessionId);
    },
  };
}

// ---- cells ------------------------------------------------------------------------------------

export type CellState =
  | { state: "unsupported" }
  | { state: "pending" }
  | { state: "error"; error: string }
  | { state: "allowed" }
  | { state: "denied"; reason: string | null };

export function cellState(resource: ApiResourceSummary, results: Record<string, AccessCell> | undefined, verb: string): CellState {
  if (!resource.supportedVerbs.includes(verb)) return { state: "unsupported" };
  const entry = results?.[verb];
  if (!entry) return { state: "pending" };
  if (entry.error !== undefined) return { state: "error", error: entry.error };
  if (entry.allowed) return { state: "allowed" };
  return { state: "denied", reason: entry.reason ?? null };
}

export function sameCellState(a: CellState, b: CellState): boolean {
  if (a.state !== b.state) return false;
  if (a.state === "error") return a.error === (b as typeof a).error;
  if (a.state === "denied") return a.reason === (b as typeof a).reason;
  return true;
}

/** Whether the rule names the resource's group, the resource and the verb (wildcards included). */
export function ruleMatches(rule: SourcedRule, resource: ApiResourceSummary, verb: string): boolean {
  return (
    (rule.apiGroups.includes("*") || rule.apiGroups.includes(resource.group)) &&
    (rule.resources.includes("*") || rule.resources.includes(resource.name)) &&
    (rule.verbs.includes("*") || rule.verbs.includes(verb))
  );
}

/** Per resource, the supported verbs that the subject's bindings grant without restriction. */
export function previewSets(
  resources: readonly ApiResourceSummary[],
  rules: readonly SourcedRule[],
  targetNamespace: string | null,
): Set<string>[] {
  return resources.map((resource) => {
    const set = new Set<string>();
    for (const verb of resource.supportedVerbs) {
      const granted = rules.some(
        (rule) =>
          ruleMatches(rule, resource, verb) &&
          rule.resourceNames.length === 0 &&
          (rule.source.bindingKind === "ClusterRoleBinding" ||
            (rule.source.bindingKind === "RoleBinding" &&
              resource.namespaced &&
              !!targetNamespace &&
              rule.source.bindingNamespace === targetNamespace)),
      );
      if (granted) set.add(verb);
    }
    return set;
  });
}

export function resourceLabel(resource: { group: string; kind: string }): string {
  return resource.group ? `${resource.group}/${resource.kind}` : resource.kind;
}

export function cellDescription(resource: ApiResourceSummary, verb: string, cell: CellState, preview: boolean, drillDown: boolean): string {
  const prefix = `${resourceLabel(resource)} | ${verb}`;
  switch (cell.state) {
    case "pending":
      return preview
        ? `${prefix}: RBAC bindings grant this permission. Server verification is still pending.`
        : `${prefix}: not checked yet`;
    case "allowed":
      return drillDown ? `${prefix}: allowed - click for the granting role and binding` : `${prefix}: allowed`;
    case "denied":
      return cell.reason ? `${prefix}: denied - ${cell.reason}` : `${prefix}: denied`;
    case "unsupported":
      return `${prefix}: verb not supported by this resource`;
    case "error":
      return `${prefix}: check failed - ${cell.error}`;
  }
}

/** Indexes of the resources that the filter text keeps, in the session's order. */
export function filterResources(resources: readonly ApiResourceSummary[], text: string): number[] {
  const q = text.trim().toLowerCase();
  const all = resources.map((_, i) => i);
  if (!q) return all;
  return all.filter((i) => {
    const r = resources[i];
    return `${r.name} ${r.kind} ${resourceLabel(r)}`.toLowerCase().includes(q);
  });
}

export function matrixStatusLine(phase: MatrixPhase, data: MatrixData): string {
  const lead =
    phase === "complete"
      ? `Checked ${data.evaluatedCells} permissions`
      : phase === "paused"
        ? "Paused"
        : phase === "pausing"
          ? "Pausing"
          : "Checking permissions";
  const head = `${lead}: ${data.evaluatedCells} of ${data.totalCells}`;
  return data.errorCells > 0 ? `${head} | ${data.errorCells} failed` : head;
}
