import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { nameSearchOf, parseTableFilter } from "./filter";
import { containerStateText, formatAge, formatQuantity } from "./format";
import { pushHistory, moveHistory } from "./history";
import { searchKinds, selectionKey } from "./kinds";
import { useNow } from "./hooks";
import { emptyHistory } from "./model";
import { columnWidths, emptyText, filterRows, footerText, nextSort, sortRows, visibleRange } from "./table";
import { kindLookup, objectSections } from "./overview";
import { rowTone, statusWordTone } from "./tone";
import type { ExplorerColumn, ExplorerKind, ExplorerRow } from "../../ipc/explorerWire";

const now = Date.parse("2026-06-01T00:00:00Z");
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
const col = (name: string, type = "string", priority = 0): ExplorerColumn => ({ name, type, format: "", description: "", priority });
const row = (name: string, cells: string[], namespace: string | null = "default"): ExplorerRow => ({
  uid: name,
  name,
  namespace,
  cells,
  labels: {},
  ownerReferences: [],
  creationTimestamp: "",
});

describe("formatAge", () => {
  const m = 60;
  const h = 3600;
  const d = 86400;
  it.each([
    [90, "90s"],
    [119, "119s"],
    [120, "2m"],
    [150, "2m30s"],
    [9 * m + 59, "9m59s"],
    [600, "10m"],
    [4 * h + 5 * m, "4h5m"],
    [7 * h + 59 * m, "7h59m"],
    [30 * h, "30h"],
    [47 * h, "47h"],
    [3 * d + 4 * h, "3d4h"],
    [7 * d + 23 * h, "7d23h"],
    [729 * d, "729d"],
    [800 * d, "2y70d"],
    [3650 * d, "10y"],
    [-30, "0s"],
  ])("%i seconds ago reads %s", (s, want) => {
    expect(formatAge(ago(s), now)).toBe(want);
  });
  it("shows an unparseable date as sent", () => {
    expect(formatAge("<unknown>", now)).toBe("<unknown>");
  });
});

describe("statusWordTone and rowTone", () => {
  it.each([
    ["CrashLoopBackOff", "error"],
    ["Init:ErrImagePull", "error"],
    ["ErrSomethingNew", "error"],
    ["Init:0/1", "warning"],
    ["Pending", "warning"],
    ["Ready,SchedulingDisabled", "warning"],
    ["Running", "ok"],
    ["Bound", "ok"],
    ["Whatever", "neutral"],
  ])("statusWordTone(%s) = %s", (text, want) => {
    expect(statusWordTone(text)).toBe(want);
  });

  const pods = [col("Name"), col("Ready"), col("Status"), col("Restarts", "integer")];
  it.each([
    [["a", "0/1", "Init:0/1", "0"], "warning"],
    // A finished pod is not "not ready": its Ready cell adds nothing, the Completed status is ok.
    [["a", "0/1", "Completed", "0"], "ok"],
    [["a", "1/2", "Running", "0"], "warning"],
    [["a", "2/2", "Running", "0"], "ok"],
    [["a", "0/0", "", "0"], "neutral"],
    [["a", "1/1", "CrashLoopBackOff", "5"], "error"],
  ])("pod row %j is %s", (cells, want) => {
    expect(rowTone(pods, cells)).toBe(want);
  });
  it.each([
    [[col("Type"), col("Reason")], ["Warning", "BackOff"], "warning"],
    [[col("Name"), col("Synced")], ["x", "False"], "error"],
    [[col("Name"), col("Available")], ["x", "Unknown"], "warning"],
    [[col("Name"), col("Available")], ["x", "True"], "ok"],
    [[col("Name"), col("Phase")], ["x", "Failed"], "error"],
  ])("row %j %j is %s", (columns, cells, want) => {
    expect(rowTone(columns, cells)).toBe(want);
  });
});

describe("nameSearchOf", () => {
  it.each([
    { text: "web-7d4f", want: "metadata.name=web-7d4f" },
    { text: "  Web-7D4F ", want: "metadata.name=web-7d4f" },
    { text: "app=web web-7d4f", want: "app=web metadata.name=web-7d4f" },
    { text: "two words", want: null },
    { text: "metadata.name=x web", want: null },
    { text: "bad_name!", want: null },
    { text: "app=web", want: null },
    { text: "", want: null },
  ])("$text", ({ text, want }) => expect(nameSearchOf(text)).toBe(want));
});

describe("parseTableFilter", () => {
  it.each([
    ["nginx -l app=web status.phase=Running", { freeText: "nginx", labelSelector: "app=web", fieldSelector: "status.phase=Running" }],
    ["web -l", { freeText: "web", labelSelector: null, fieldSelector: null }],
    ["app=web !canary -l tier!=db", { freeText: "", labelSelector: "app=web,!canary,tier!=db", fieldSelector: null }],
    ["--field-selector=metadata.name=x", { freeText: "", labelSelector: null, fieldSelector: "metadata.name=x" }],
    ["--selector tier=db --field-selector spec.nodeName=n1", { freeText: "", labelSelector: "tier=db", fieldSelector: "spec.nodeName=n1" }],
    ["-l= Nginx  API", { freeText: "nginx api", labelSelector: null, fieldSelector: null }],
    ["a=b,status.phase=Running", { freeText: "", labelSelector: "a=b,status.phase=Running", fieldSelector: null }],
    ["what=?", { freeText: "what=?", labelSelector: null, fieldSelector: null }],
    ["", { freeText: "", labelSelector: null, fieldSelector: null }],
  ])("%j", (text, want) => {
    expect(parseTableFilter(text)).toEqual(want);
  });

  it("free text keeps rows containing every part", () => {
    const rows = [row("web-1", ["Running"]), row("web-2", ["Pending"]), row("db-1", ["Running"], "team-a")];
    expect(filterRows(rows, "web running").map((r) => r.name)).toEqual(["web-1"]);
    expect(filterRows(rows, "team-a").map((r) => r.name)).toEqual(["db-1"]);
  });
});

describe("column sort order", () => {
  const names = (rows: ExplorerRow[]) => rows.map((r) => r.name);
  const sorted = (column: ExplorerColumn, cells: string[], direction: "asc" | "desc") =>
    names(
      sortRows(
        cells.map((c, i) => row(`r${i}`, [c])),
        [column],
        { column: column.name, direction },
      ),
    );

  it.each([
    {
      what: "ages by seconds, markers last both ways",
      column: col("Age"),
      cells: ["2h3m", "<unknown>", "5m", "1d"],
      asc: ["r2", "r0", "r3", "r1"],
      desc: ["r3", "r0", "r2", "r1"],
    },
    {
      what: "dates ascending put the newest first",
      column: col("Created", "date"),
      cells: ["2026-01-01T00:00:00Z", "2026-05-01T00:00:00Z", "", "2026-03-01T00:00:00Z"],
      asc: ["r1", "r3", "r0", "r2"],
      desc: ["r0", "r3", "r1", "r2"],
    },
    {
      what: "leading numbers, non-numbers last, equal keys stable",
      column: col("Restarts", "integer"),
      cells: ["3 (5m ago)", "x", "10", "3", "y"],
      asc: ["r0", "r3", "r2", "r1", "r4"],
      desc: ["r2", "r0", "r3", "r1", "r4"],
    },
    {
      what: "text with numeric collation, case ignored",
      column: col("Name"),
      cells: ["web-10", "Web-2", "api", "web-2"],
      asc: ["r2", "r1", "r3", "r0"],
      desc: ["r0", "r1", "r3", "r2"],
    },
  ])("$what", ({ column, cells, asc, desc }) => {
    expect(sorted(column, cells, "asc")).toEqual(asc);
    expect(sorted(column, cells, "desc")).toEqual(desc);
  });

  it("keeps server order for a column not on the page, and cycles asc, desc, none", () => {
    const rows = [row("b", ["2"]), row("a", ["1"])];
    expect(names(sortRows(rows, [col("X")], { column: "Gone", direction: "asc" }))).toEqual(["b", "a"]);
    expect(nextSort(null, "A")).toEqual({ column: "A", direction: "asc" });
    expect(nextSort({ column: "A", direction: "asc" }, "A")).toEqual({ column: "A", direction: "desc" });
    expect(nextSort({ column: "A", direction: "desc" }, "A")).toBeNull();
    expect(nextSort({ column: "A", direction: "desc" }, "B")).toEqual({ column: "B", direction: "asc" });
  });
});

describe("column widths", () => {
  it("fit the longest shown text plus 3 within 6..60, measuring only the first 200 rows", () => {
    const columns = [col("Name"), col("Age", "date"), col("Note")];
    const rows = [
      row("a", ["x", ago(90), "short"]),
      row("b", ["a-rather-long-name-of-twenty-eight", ago(10), "a".repeat(80)]),
      ...Array.from({ length: 199 }, (_, i) => row(`r${i}`, ["y", ago(5), "z"])),
      row("late", ["n".repeat(50), ago(5), "z"]),
    ];
    const w = columnWidths(columns, columns, rows, now);
    expect(w.map((x) => x.width)).toEqual([37, 6, 60]);
    expect(w.map((x) => x.min)).toEqual([9, 5, 14]);
  });
});

describe("table footer and empty texts", () => {
  const base = {
    offset: 0,
    rowCount: 100,
    matchCount: 100,
    filtering: false,
    continueToken: "t",
    remainingItemCount: 1234,
    reloading: false,
  };
  it.each([
    [base, "1-100 of ~1,334"],
    [{ ...base, offset: 100, remainingItemCount: null }, "101-200 of more"],
    [{ ...base, offset: 9900, continueToken: null, remainingItemCount: null }, "9,901-10,000 of 10,000"],
    [{ ...base, rowCount: 0, matchCount: 0, continueToken: null }, "0 items"],
    [{ ...base, matchCount: 1, filtering: true }, "1-100 of ~1,334 | 1 match on this page"],
    [{ ...base, matchCount: 7, filtering: true, reloading: true }, "1-100 of ~1,334 | 7 matches on this page | loading..."],
  ])("%j reads %s", (opts, want) => {
    expect(footerText(opts)).toBe(want);
  });
  it.each([
    [0, 0, null, "No resources found."],
    [5, 1, null, "Nothing on this page matches. Free text only searches the loaded page, but metadata.name=<name> searches every page."],
    [5, 0, "t", "Nothing on this page matches. Free text only searches the loaded page, but metadata.name=<name> searches every page."],
    [5, 0, null, "No resources match the filter."],
  ])("empty page of %i rows on page %i (token %s)", (rows, page, token, want) => {
    expect(emptyText(rows, page, token)).toBe(want);
  });
  it("draws the visible rows and 8 on each side", () => {
    expect(visibleRange(0, 360, 500)).toEqual({ start: 0, end: 18 });
    expect(visibleRange(3600, 360, 500)).toEqual({ start: 92, end: 118 });
    expect(visibleRange(17640, 360, 500)).toEqual({ start: 482, end: 500 });
  });
});

describe("formatQuantity and containerStateText", () => {
  it.each([
    ["16Gi", "16 Gi"],
    ["1536Mi", "1.5 Gi"],
    ["16318540Ki", "15.6 Gi"],
    ["4", "4 B"],
    ["110", "110 B"],
    ["2000M", "1.9 Gi"],
    ["200Ti", "200 Ti"],
    ["lots", "lots"],
  ])("%s shows as %s", (q, want) => {
    expect(formatQuantity(q)).toBe(want);
  });
  it.each([
    [{ restartCount: 5, state: { waiting: { reason: "CrashLoopBackOff" } } }, "CrashLoopBackOff, 5 restarts", "error"],
    [{ restartCount: 0, state: { waiting: { reason: "ContainerCreating" } } }, "ContainerCreating", "warning"],
    [{ restartCount: 1, state: { waiting: {} } }, "Waiting, 1 restarts", "warning"],
    [{ restartCount: 0, state: { terminated: { reason: "Completed" } } }, "Completed", "ok"],
    [{ restartCount: 2, state: { terminated: { reason: "OOMKilled" } } }, "OOMKilled, 2 restarts", "error"],
    [{ ready: true, restartCount: 0, state: { running: {} } }, "Running, ready", "ok"],
    [{ ready: false, state: {} }, "Running, not ready", "warning"],
  ])("%j reads %s", (status, text, tone) => {
    expect(containerStateText(status)).toEqual({ text, tone });
  });
});

describe("kind search and history", () => {
  const kind = (group: string, k: string, plural: string): ExplorerKind => ({
    group,
    version: "v1",
    kind: k,
    plural,
    namespaced: true,
    category: "Workloads",
  });
  const kinds = [
    kind("", "ReplicationController", "replicationcontrollers"),
    kind("apps", "DaemonSet", "daemonsets"),
    kind("apps", "Deployment", "deployments"),
    kind("example.com", "Deployer", "deployers"),
  ];
  it("ranks an alias first, then exact, prefix and contained names", () => {
    expect(searchKinds(kinds, " Deploy ").map((k) => k.kind)).toEqual(["Deployment", "Deployer"]);
    expect(searchKinds(kinds, "apps").map((k) => k.kind)).toEqual(["DaemonSet", "Deployment"]);
    expect(searchKinds(kinds, "set").map((k) => k.kind)).toEqual(["DaemonSet"]);
  });
  it("pushes, drops the forward entries, and ignores the current object", () => {
    const sel = (name: string) => ({ kind: kinds[1], namespace: "default", name });
    let h = pushHistory(pushHistory(pushHistory(emptyHistory, sel("a")), sel("b")), sel("b"));
    expect(h.entries.map((e) => e.name)).toEqual(["a", "b"]);
    h = pushHistory(moveHistory(h, -1), sel("c"));
    expect([h.entries.map((e) => e.name), h.index]).toEqual([["a", "c"], 1]);
    expect(moveHistory(h, 1)).toBe(h);
  });
});

describe("the now of ages", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("stands still while its view is out of sight and is renewed once it shows again", () => {
    vi.useFakeTimers({ now });
    let draws = 0;
    const { result, rerender } = renderHook(({ running }) => (draws++, useNow(1000, running)), { initialProps: { running: true } });
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current).toBe(now + 1000);

    rerender({ running: false });
    const drawsHidden = draws;
    act(() => vi.advanceTimersByTime(5000));
    expect([result.current, draws]).toEqual([now + 1000, drawsHidden]);

    rerender({ running: true });
    expect(result.current).toBe(now + 6000);
    // shown again within the interval: the same now, without another draw
    rerender({ running: false });
    act(() => vi.advanceTimersByTime(500));
    const drawsBack = draws;
    rerender({ running: true });
    expect([result.current, draws]).toEqual([now + 6000, drawsBack + 1]);
  });
});

describe("links of the Overview", () => {
  const listed: ExplorerKind[] = [
    { group: "apps", version: "v1", kind: "ReplicaSet", plural: "replicasets", namespaced: true, category: "Workloads" },
    { group: "", version: "v1", kind: "Node", plural: "nodes", namespaced: false, category: "Cluster" },
  ];
  const pod = { group: "", version: "v1", kind: "Pod", plural: "pods" };
  const rbac = (kind: string) => ({ group: "rbac.authorization.k8s.io", version: "v1", kind, plural: kind.toLowerCase() + "s" });
  const owner = (apiVersion: string, kind: string, name: string, controller = true) => ({ apiVersion, kind, name, controller });
  /** label, value and the opened object of every row that links. */
  const links = (kind: typeof pod, obj: unknown) =>
    objectSections(kind, obj, now, kindLookup(listed))
      .flatMap((s) => s.rows)
      .flatMap((r) => (r.open ? [`${r.label}: ${r.value} -> ${selectionKey(r.open)}`] : []));

  it.each([
    {
      name: "a pod's controller opens in the pod's namespace, a listed cluster-scoped owner without one",
      kind: pod,
      obj: {
        metadata: { namespace: "web", ownerReferences: [owner("apps/v1", "ReplicaSet", "web-5c9"), owner("v1", "Node", "node-1", false)] },
      },
      want: ["Controlled by: ReplicaSet/web-5c9 -> apps/v1/replicasets/web/web-5c9", "Owned by: Node/node-1 -> /v1/nodes//node-1"],
    },
    {
      name: "an owner whose kind the cluster does not list, or of another group, stays text",
      kind: pod,
      obj: { metadata: { namespace: "web", ownerReferences: [owner("example.com/v1", "ReplicaSet", "x"), owner("batch/v1", "Job", "j")] } },
      want: [],
    },
    {
      name: "a RoleBinding's Role opens in its namespace; service accounts open, users and groups do not",
      kind: rbac("RoleBinding"),
      obj: {
        metadata: { namespace: "team-a" },
        roleRef: { kind: "Role", name: "pod-reader" },
        subjects: [
          { kind: "ServiceAccount", name: "deployer", namespace: "ci" },
          { kind: "ServiceAccount", name: "builder" },
          { kind: "User", name: "developer" },
          { kind: "Group", name: "devs" },
        ],
      },
      want: [
        "Role: Role/pod-reader -> rbac.authorization.k8s.io/v1/roles/team-a/pod-reader",
        "ServiceAccount: ci/deployer -> /v1/serviceaccounts/ci/deployer",
        "ServiceAccount: builder -> /v1/serviceaccounts/team-a/builder",
      ],
    },
    {
      name: "a RoleBinding to a ClusterRole opens it cluster-wide",
      kind: rbac("RoleBinding"),
      obj: { metadata: { namespace: "team-a" }, roleRef: { kind: "ClusterRole", name: "view" } },
      want: ["Role: ClusterRole/view -> rbac.authorization.k8s.io/v1/clusterroles//view"],
    },
    {
      name: "a ClusterRoleBinding naming a Role has no namespace to open it in",
      kind: rbac("ClusterRoleBinding"),
      obj: { metadata: {}, roleRef: { kind: "Role", name: "r" }, subjects: [{ kind: "ServiceAccount", name: "nowhere" }] },
      want: [],
    },
  ])("$name", ({ kind, obj, want }) => {
    expect(links(kind, obj)).toEqual(want);
  });

  it("without the cluster's kinds an owner stays text, but a binding's role still opens", () => {
    const sections = objectSections(
      rbac("ClusterRoleBinding"),
      { metadata: { ownerReferences: [owner("apps/v1", "ReplicaSet", "x")] }, roleRef: { kind: "ClusterRole", name: "admin" } },
      now,
    );
    expect(
      sections
        .flatMap((s) => s.rows)
        .filter((r) => r.open)
        .map((r) => r.label),
    ).toEqual(["Role"]);
  });
});
