import { describe, expect, it } from "vitest";
import {
  cellDescription,
  cellState,
  filterResources,
  matrixStatusLine,
  mergeBatch,
  previewSets,
  runPermissionMatrix,
  type MatrixDeps,
  type PermissionMatrixState,
} from "./matrix";
import type { ApiResourceSummary, MatrixBatch, MatrixCell, MatrixRequest, MatrixStart, SourcedRule } from "../../ipc/rbacWire";

const pods: ApiResourceSummary = { group: "", version: "v1", kind: "Pod", name: "pods", namespaced: true, supportedVerbs: ["get", "list"] };
const deployments: ApiResourceSummary = {
  group: "apps",
  version: "v1",
  kind: "Deployment",
  name: "deployments",
  namespaced: true,
  supportedVerbs: ["get", "list", "delete"],
};
const nodes: ApiResourceSummary = { group: "", version: "v1", kind: "Node", name: "nodes", namespaced: false, supportedVerbs: ["get"] };

const cell = (resourceIndex: number, verb: string, allowed = true): MatrixCell => ({
  resourceIndex,
  verb,
  result: { allowed, denied: !allowed },
});
const batch = (cells: MatrixCell[], patch: Partial<MatrixBatch> = {}): MatrixBatch => ({
  cells,
  evaluatedCells: cells.length,
  errorCells: 0,
  hasPending: false,
  stopReason: null,
  requiresRefresh: false,
  ...patch,
});

interface PendingNext {
  sessionId: string;
  requestId: string;
  progress: (b: MatrixBatch) => void;
  resolve: (b: MatrixBatch) => void;
  reject: (e: unknown) => void;
}

/** A scripted back end: each start and batch waits until the test answers it. */
function scriptedBackEnd() {
  let n = 0;
  const log: string[] = [];
  const starts: { request: MatrixRequest; resolve: (s: MatrixStart) => void; reject: (e: unknown) => void }[] = [];
  const nexts: PendingNext[] = [];
  const deps: MatrixDeps = {
    newRequestId: () => `r${++n}`,
    start: (request) =>
      new Promise((resolve, reject) => {
        log.push(`start ${request.requestId}`);
        starts.push({ request, resolve, reject });
      }),
    next: (sessionId, requestId, progress) =>
      new Promise((resolve, reject) => {
        log.push(`next ${sessionId} ${requestId}`);
        nexts.push({ sessionId, requestId, progress, resolve, reject });
      }),
    dispose: (id) => log.push(`dispose ${id}`),
    cancel: (id) => log.push(`cancel ${id}`),
  };
  const states: PermissionMatrixState[] = [];
  const run = (enabled = true) =>
    runPermissionMatrix(
      deps,
      { subjectKind: "User", subjectName: "dev", subjectNamespace: null, targetNamespace: "default", context: "kind" },
      enabled,
      (s) => states.push(s),
    );
  const last = () => states[states.length - 1];
  return { deps, log, starts, nexts, states, run, last };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const started = (totalCells = 5): MatrixStart => ({
  sessionId: "s1",
  resources: [pods, deployments],
  totalCells,
  inventoryTruncated: false,
});

describe("merging progress", () => {
  it("keeps the results of every row the snapshot did not change, so only changed rows draw again", () => {
    const start = {
      resources: [pods, deployments, nodes],
      results: [{}, {}, {}],
      totalCells: 6,
      evaluatedCells: 0,
      errorCells: 0,
      inventoryTruncated: false,
    };
    const first = mergeBatch(start, batch([cell(0, "get"), cell(1, "get")]));
    expect(first?.results).toEqual([{ get: { allowed: true, denied: false } }, { get: { allowed: true, denied: false } }, {}]);
    expect(first?.results[2]).toBe(start.results[2]);
    // The next snapshot adds a cell to the second row and turns nothing else.
    const second = mergeBatch(first, batch([cell(0, "get"), cell(1, "get"), cell(1, "list", false)]));
    expect(second?.results[0]).toBe(first?.results[0]);
    expect(second?.results[1]).not.toBe(first?.results[1]);
    expect(second?.results[1]).toEqual({ get: { allowed: true, denied: false }, list: { allowed: false, denied: true } });
    expect(second?.results[2]).toBe(start.results[2]);
    // A cell whose answer changed is a change, even with the same verbs.
    const third = mergeBatch(second, batch([cell(0, "get", false), cell(1, "get"), cell(1, "list", false)]));
    expect(third?.results[0]).toEqual({ get: { allowed: false, denied: true } });
    expect(third?.results[1]).toBe(second?.results[1]);
    // An older snapshot is not merged.
    expect(mergeBatch(third, batch([cell(0, "get")]))).toBeNull();
  });
});

describe("the matrix session driver", () => {
  it("runs batches until nothing is pending, merging progress on the way", async () => {
    const be = scriptedBackEnd();
    be.run();
    expect(be.last().phase).toBe("discovering");
    be.starts[0].resolve(started());
    await flush();
    expect(be.last()).toMatchObject({ phase: "checking", data: { evaluatedCells: 0, totalCells: 5 } });

    be.nexts[0].progress(batch([cell(0, "get")], { hasPending: true }));
    expect(be.last().data!.results[0].get.allowed).toBe(true);
    be.nexts[0].resolve(batch([cell(0, "get"), cell(0, "list", false)], { hasPending: true }));
    await flush();
    expect(be.nexts).toHaveLength(2);
    expect(be.nexts[1].requestId).not.toBe(be.nexts[0].requestId);

    // A late snapshot of the first batch, and an older one of the second, change nothing.
    be.nexts[0].progress(batch([cell(0, "get"), cell(0, "list"), cell(1, "get")]));
    be.nexts[1].progress(batch([cell(0, "get")], { hasPending: true }));
    expect(be.last().data!.evaluatedCells).toBe(2);

    be.nexts[1].resolve(batch([cell(0, "get"), cell(0, "list", false), cell(1, "get"), cell(1, "list"), cell(1, "delete")]));
    await flush();
    expect(be.last()).toMatchObject({ phase: "complete", message: null, data: { evaluatedCells: 5 } });
    expect(be.log).toEqual(["start r1", "next s1 r2", "next s1 r3"]);
  });

  it("is complete at once for a session without cells", async () => {
    const be = scriptedBackEnd();
    be.run();
    be.starts[0].resolve(started(0));
    await flush();
    expect(be.last().phase).toBe("complete");
    expect(matrixStatusLine("complete", be.last().data!)).toBe("Checked 0 permissions: 0 of 0");
    expect(be.nexts).toHaveLength(0);
  });

  it("pauses by the user: cancels the batch in flight, shows no message, and resumes the pending checks", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    be.starts[0].resolve(started());
    await flush();
    m.pause();
    expect(be.last().phase).toBe("pausing");
    expect(be.log).toContain("cancel r2");
    be.nexts[0].progress(batch([cell(0, "get")], { hasPending: true }));
    expect(be.last().phase).toBe("pausing");
    be.nexts[0].resolve(batch([cell(0, "get")], { hasPending: true, stopReason: "cancelled" }));
    await flush();
    expect(be.last()).toMatchObject({ phase: "paused", message: null, canResume: true });
    expect(matrixStatusLine("paused", be.last().data!)).toBe("Paused: 1 of 5");

    m.resume();
    expect(be.last().phase).toBe("checking");
    expect(be.nexts).toHaveLength(2);
    m.resume(); // a second Resume while the loop runs starts nothing
    await flush();
    expect(be.nexts).toHaveLength(2);
    be.nexts[1].resolve(batch([cell(0, "get"), cell(0, "list"), cell(1, "get"), cell(1, "list"), cell(1, "delete")]));
    await flush();
    expect(be.last().phase).toBe("complete");
  });

  it("stops on a busy server with its reason and goes on when resumed", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    be.starts[0].resolve(started());
    await flush();
    const busy = "The API server is busy. Resume to retry pending checks.";
    be.nexts[0].resolve(batch([cell(0, "get")], { hasPending: true, stopReason: busy }));
    await flush();
    expect(be.last()).toMatchObject({ phase: "paused", message: busy, canResume: true });
    m.resume();
    await flush();
    expect(be.nexts).toHaveLength(2);
  });

  it("a failed batch pauses with its message and can be resumed", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    be.starts[0].resolve(started());
    await flush();
    be.nexts[0].reject(new Error("This permission matrix already has an active batch"));
    await flush();
    expect(be.last()).toMatchObject({ phase: "paused", message: "This permission matrix already has an active batch", canResume: true });
    m.resume();
    expect(be.nexts).toHaveLength(2);
  });

  it("requires a refresh: paused with the back end's text, no resume, refresh snapshots ignored", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    be.starts[0].resolve(started());
    await flush();
    be.nexts[0].progress(batch([cell(0, "get")], { hasPending: true }));
    be.nexts[0].progress(batch([], { requiresRefresh: true, evaluatedCells: 9 }));
    expect(be.last().data!.evaluatedCells).toBe(1);
    const text = "Cluster configuration changed. Refresh the permission matrix.";
    be.nexts[0].resolve(batch([], { requiresRefresh: true, stopReason: text }));
    await flush();
    expect(be.last()).toMatchObject({ phase: "paused", message: text, canResume: false, data: { evaluatedCells: 1 } });
    m.resume();
    expect(be.nexts).toHaveLength(1);
  });

  it("a failed start shows the error", async () => {
    const be = scriptedBackEnd();
    be.run();
    be.starts[0].reject(new Error("Too many open permission matrices. Close a matrix and refresh."));
    await flush();
    expect(be.last()).toMatchObject({ phase: "error", message: "Too many open permission matrices. Close a matrix and refresh." });
  });

  it("disposal cancels the batch in flight, closes the session and silences the view", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    be.starts[0].resolve(started());
    await flush();
    const seen = be.states.length;
    m.dispose();
    expect(be.log.slice(-2)).toEqual(["cancel r2", "dispose s1"]);
    be.nexts[0].progress(batch([cell(0, "get")], { hasPending: true }));
    be.nexts[0].resolve(batch([cell(0, "get")], { hasPending: true, stopReason: "cancelled" }));
    await flush();
    expect(be.states).toHaveLength(seen);
    expect(be.nexts).toHaveLength(1);
  });

  it("a start that finishes after disposal is disposed at once", async () => {
    const be = scriptedBackEnd();
    const m = be.run();
    m.dispose();
    expect(be.log).toEqual(["start r1", "cancel r1"]);
    be.starts[0].resolve(started());
    await flush();
    expect(be.log).toEqual(["start r1", "cancel r1", "dispose s1"]);
    expect(be.nexts).toHaveLength(0);
    expect(be.states.map((s) => s.phase)).toEqual(["discovering"]);
  });

  it("starts nothing while no subject is chosen", async () => {
    const be = scriptedBackEnd();
    be.run(false);
    await flush();
    expect(be.starts).toHaveLength(0);
    expect(be.last().phase).toBe("discovering");
  });
});

const rule = (patch: Partial<Omit<SourcedRule, "source">> & { source?: Partial<SourcedRule["source"]> }): SourcedRule => ({
  verbs: ["get", "list"],
  apiGroups: [""],
  resources: ["pods"],
  resourceNames: [],
  nonResourceUrls: [],
  ...patch,
  source: { bindingKind: "RoleBinding", bindingName: "b", bindingNamespace: "default", roleKind: "Role", roleName: "r", ...patch.source },
});

describe("the preview of what bindings grant", () => {
  it.each([
    ["a RoleBinding in the target namespace", rule({}), "default", [["get", "list"], [], []]],
    ["a RoleBinding in another namespace", rule({ source: { bindingNamespace: "team-a" } }), "default", [[], [], []]],
    ["a RoleBinding without a target namespace", rule({}), null, [[], [], []]],
    ["a rule naming resourceNames", rule({ resourceNames: ["web"] }), "default", [[], [], []]],
    [
      "a ClusterRoleBinding with wildcards, supported verbs only",
      rule({
        verbs: ["*"],
        apiGroups: ["*"],
        resources: ["*"],
        source: { bindingKind: "ClusterRoleBinding", bindingNamespace: undefined },
      }),
      null,
      [["get", "list"], ["get", "list", "delete"], ["get"]],
    ],
    ["a RoleBinding does not reach a cluster-scoped resource", rule({ resources: ["nodes"], verbs: ["get"] }), "default", [[], [], []]],
  ])("%s", (_, r, target, expected) => {
    const sets = previewSets([pods, deployments, nodes], [r], target);
    expect(sets.map((s) => [...s])).toEqual(expected);
  });
});

describe("matrix cells", () => {
  it.each([
    ["unsupported", {}, "watch", false, false, "Pod | watch: verb not supported by this resource"],
    ["pending", {}, "get", false, false, "Pod | get: not checked yet"],
    ["preview", {}, "get", true, false, "Pod | get: RBAC bindings grant this permission. Server verification is still pending."],
    [
      "allowed with drill-down",
      { get: { allowed: true, denied: false } },
      "get",
      false,
      true,
      "Pod | get: allowed - click for the granting role and binding",
    ],
    [
      "denied with a reason",
      { get: { allowed: false, denied: true, reason: "no rule" } },
      "get",
      false,
      false,
      "Pod | get: denied - no rule",
    ],
    ["error", { get: { allowed: false, denied: false, error: "timeout" } }, "get", false, false, "Pod | get: check failed - timeout"],
  ])("%s", (_, results, verb, preview, drill, text) => {
    expect(cellDescription(pods, verb, cellState(pods, results, verb), preview, drill)).toBe(text);
  });

  it("filters by plural, kind and group/kind", () => {
    const all = [pods, deployments, nodes];
    expect(filterResources(all, " apps/Deployment ")).toEqual([1]);
    expect(filterResources(all, "pods")).toEqual([0]);
    expect(filterResources(all, "")).toEqual([0, 1, 2]);
    expect(filterResources(all, "o")).toEqual([0, 1, 2]);
  });

  it("status line counts failures", () => {
    const data = { resources: [], results: [], totalCells: 10, evaluatedCells: 4, errorCells: 2, inventoryTruncated: false };
    expect(matrixStatusLine("checking", data)).toBe("Checking permissions: 4 of 10 | 2 failed");
    expect(matrixStatusLine("pausing", { ...data, errorCells: 0 })).toBe("Pausing: 4 of 10");
  });
});
