import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../../store/appStore";
import { MockBridge, MockChannel } from "../../testing/mockBridge";
import { cellDescription } from "./matrix";
import { partialListText, sortBindings, subjectText, whoCanCounts, whoCanRows } from "./model";
import { RbacPanel } from "./RbacPanel";
import type { ApiResourceSummary, MatchingBinding, MatrixBatch, SubjectAccessResult, SubjectPermissions } from "../../ipc/rbacWire";

// Every drawn matrix cell writes its description once: the count of calls is the count of cells drawn.
vi.mock("./matrix", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./matrix")>();
  return { ...actual, cellDescription: vi.fn(actual.cellDescription) };
});

vi.mock("../editor/CodeEditor", () => ({
  CodeEditor: ({ value, testId }: { value?: string; testId?: string }) => <pre data-testid={testId}>{value}</pre>,
}));

const binding = (patch: Partial<MatchingBinding>): MatchingBinding => ({
  kind: "RoleBinding",
  name: "b",
  namespace: "default",
  roleRef: { apiGroup: "rbac.authorization.k8s.io", kind: "ClusterRole", name: "view" },
  roleRules: [],
  ...patch,
});

const pods: ApiResourceSummary = {
  group: "",
  version: "v1",
  kind: "Pod",
  name: "pods",
  namespaced: true,
  supportedVerbs: ["get", "list", "delete"],
};
const nodes: ApiResourceSummary = {
  group: "",
  version: "v1",
  kind: "Node",
  name: "nodes",
  namespaced: false,
  supportedVerbs: ["get", "list"],
};

const permissions: SubjectPermissions = {
  bindings: [
    binding({ name: "via-group", via: "Group system:serviceaccounts" }),
    binding({
      name: "zeta",
      namespace: "default",
      roleRef: { apiGroup: "", kind: "Role", name: "pod-reader" },
      roleRules: [{ verbs: ["get"], apiGroups: [""], resources: ["pods"], resourceNames: [], nonResourceUrls: [] }],
    }),
    binding({ kind: "ClusterRoleBinding", name: "wide", namespace: undefined, roleRules: [] }),
    binding({
      name: "broken",
      namespace: "alpha",
      roleRef: { apiGroup: "", kind: "Role", name: "gone" },
      resolutionError: "role gone not found",
    }),
  ],
  rules: [
    {
      verbs: ["get", "list"],
      apiGroups: [""],
      resources: ["pods"],
      resourceNames: [],
      nonResourceUrls: [],
      source: { bindingKind: "RoleBinding", bindingName: "zeta", bindingNamespace: "default", roleKind: "Role", roleName: "pod-reader" },
    },
  ],
  truncated: true,
  stopReason: "time budget reached",
};

/** The glyphs of one drawn matrix row. */
const cells = (row: number) =>
  within(screen.getAllByTestId("matrix-row")[row])
    .getAllByTestId("matrix-cell")
    .map((c) => c.textContent);

let bridge: MockBridge;
let batches: ((channel: MockChannel<MatrixBatch>) => Promise<MatrixBatch>)[];

beforeEach(() => {
  appStore.setState({ kubernetesCurrentContextName: "kind", kubernetesCurrentNamespaceName: "default" });
  batches = [];
  bridge = new MockBridge({
    kubernetes_rbac_list_roles: () => ({
      items: [{ name: "pod-reader", namespace: "default", ruleCount: 1 }],
      truncated: true,
      limit: 2000,
      stopReason: "item budget reached",
    }),
    kubernetes_rbac_list_service_accounts: () => ({ items: [{ name: "deployer", namespace: "default" }], truncated: false, limit: 2000 }),
    kubernetes_rbac_list_users_and_groups: () => ({ users: ["developer"], groups: ["developers"], truncated: false, limit: 2000 }),
    kubernetes_rbac_aggregate_subject_permissions: () => permissions,
    kubernetes_rbac_matrix_start: () => ({ sessionId: "s1", resources: [pods, nodes], totalCells: 5, inventoryTruncated: false }),
    kubernetes_rbac_matrix_next: (a) => {
      const next = batches.shift();
      if (!next) throw new Error("no batch scripted");
      return next(a.onProgress as MockChannel<MatrixBatch>);
    },
    kubernetes_rbac_matrix_dispose: () => null,
    cancel_rbac_operation: () => null,
    kubernetes_rbac_who_can_check: () => ({ ready: true, missing: [] }),
  }).install();
});

describe("RBAC texts and orderings", () => {
  it("sorts bindings direct first, cluster-wide before namespaced, then by namespace/name", () => {
    expect(sortBindings(permissions.bindings).map((b) => b.name)).toEqual(["wide", "broken", "zeta", "via-group"]);
  });

  it.each([
    [2000, "item budget reached", "Showing a partial list (up to 2000 items): item budget reached"],
    [2000, null, "Showing a partial list (up to 2000 items)."],
  ])("partial list of %i with %s", (limit, reason, text) => {
    expect(partialListText(limit, reason)).toBe(text);
  });

  it("writes subjects with and without a namespace", () => {
    expect(subjectText({ kind: "ServiceAccount", name: "default", namespace: "kube-system" })).toBe("ServiceAccount:kube-system/default");
    expect(subjectText({ kind: "Group", name: "devs" })).toBe("Group:devs");
  });

  it("counts who-can verdicts and filters them", () => {
    const r = (name: string, v: Partial<SubjectAccessResult>): SubjectAccessResult => ({
      kind: "User",
      name,
      allowed: false,
      denied: false,
      ...v,
    });
    const results = [r("a", { denied: true }), r("b", { error: "boom" }), r("c", { allowed: true })];
    expect(whoCanCounts(results)).toBe("1 allowed | 1 denied | 1 error | 3 total");
    expect(whoCanCounts(results.slice(0, 1))).toBe("0 allowed | 1 denied | 0 errors | 1 total");
    expect(whoCanRows(results, "any").map((x) => x.name)).toEqual(["c", "a", "b"]);
    expect(whoCanRows(results, "denied").map((x) => x.name)).toEqual(["a"]);
  });
});

describe("RBAC viewer panel", () => {
  it.each(["rbac-nav-who-can", "rbac-nav-subject-access", "rbac-nav-roles"])(
    "in narrow mode the Views picker opens again after %s is shown",
    async (testId) => {
      const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(700);
      try {
        render(<RbacPanel panelId="p1" />);
        const openViews = async () => {
          const triggers = screen.getAllByLabelText("rbac-nav-picker");
          expect(triggers).toHaveLength(1);
          fireEvent.click(triggers[0]);
          return screen.findByTestId(testId);
        };
        fireEvent.click(await openViews());
        await waitFor(() => expect(screen.queryByTestId(testId)).toBeNull());
        expect(await openViews()).toBeInTheDocument();
      } finally {
        width.mockRestore();
      }
    },
  );

  it("shows a truncated inventory with the partial-list strip", async () => {
    render(<RbacPanel panelId="p1" />);
    await waitFor(() =>
      expect(screen.getByTestId("rbac-partial-list")).toHaveTextContent("Showing a partial list (up to 2000 items): item budget reached"),
    );
    expect(bridge.callsOf("kubernetes_rbac_list_roles")[0]).toMatchObject({ namespace: "default", context: "kind" });
  });

  it("a service account's access lists its sorted bindings and previews its matrix until the verdicts come in", async () => {
    let finish!: () => void;
    batches.push(
      (channel) =>
        new Promise((resolve) => {
          void channel.send({
            cells: [{ resourceIndex: 1, verb: "get", result: { allowed: false, denied: true, reason: "no rule" } }],
            evaluatedCells: 1,
            errorCells: 0,
            hasPending: true,
            stopReason: null,
            requiresRefresh: false,
          });
          finish = () =>
            resolve({
              cells: [
                { resourceIndex: 0, verb: "get", result: { allowed: true, denied: false } },
                { resourceIndex: 0, verb: "list", result: { allowed: true, denied: false } },
                { resourceIndex: 0, verb: "delete", result: { allowed: false, denied: true } },
                { resourceIndex: 1, verb: "get", result: { allowed: false, denied: true, reason: "no rule" } },
                { resourceIndex: 1, verb: "list", result: { allowed: false, denied: false, error: "timeout" } },
              ],
              evaluatedCells: 5,
              errorCells: 1,
              hasPending: false,
              stopReason: null,
              requiresRefresh: false,
            });
        }),
    );
    render(<RbacPanel panelId="p1" />);
    fireEvent.click(screen.getByTestId("rbac-nav-subject-access"));
    fireEvent.click(await screen.findByLabelText("Select ServiceAccount"));
    fireEvent.click(await screen.findByText("default/deployer"));

    const list = await screen.findByTestId("subject-bindings");
    expect(within(list).getByText("Bindings (4)")).toBeInTheDocument();
    const rows = within(list).getAllByTestId("subject-binding");
    expect(rows.map((r) => r.textContent)).toEqual([
      "ClusterRoleBinding wide -> ClusterRole view (0 rules)cluster-wide | direct",
      "RoleBinding alpha/broken -> Role gonein namespace alpha | directBroken: role gone not found",
      "RoleBinding default/zeta -> Role pod-reader (1 rule)in namespace default | direct",
      "RoleBinding default/via-group -> ClusterRole view (0 rules)in namespace default | via Group system:serviceaccounts",
    ]);
    expect(within(rows[1]).queryByRole("button", { name: "gone" })).toBeNull();
    expect(list).toHaveTextContent("Only part of the cluster's bindings and roles could be read, so some may be missing.");

    // The preview: pods get and list are granted by the RoleBinding in default, still pending.
    await waitFor(() => expect(screen.getByTestId("matrix-status")).toHaveTextContent("Checking permissions: 1 of 5"));
    expect(cells(0)).toEqual(["R", "R", "-", "-", "-", "-", "...", "-"]);
    expect(cells(1)).toEqual(["N", "...", "-", "-", "-", "-", "-", "-"]);
    expect(screen.getByText("Binding drill-down is partial: time budget reached")).toBeInTheDocument();
    expect(appStore.getState().panelHints.p1).toBe("R = RBAC binding preview. Server verification is pending.");
    // The legend names every mark the matrix draws, the preview's R included.
    const legend = () => screen.getAllByTestId("matrix-legend-entry").map((e) => e.textContent);
    expect(legend()).toEqual([
      "... not checked yet",
      "Y allowed",
      "N denied",
      "- verb not supported by this resource",
      "? check failed",
      "R RBAC binding preview, not verified yet",
    ]);

    await act(async () => finish());
    await waitFor(() => expect(screen.getByTestId("matrix-status")).toHaveTextContent("Checked 5 permissions: 5 of 5 | 1 failed"));
    expect(cells(0)).toEqual(["Y", "Y", "-", "-", "-", "-", "N", "-"]);
    expect(cells(1)).toEqual(["N", "?", "-", "-", "-", "-", "-", "-"]);
    expect(appStore.getState().panelHints.p1 ?? "").toBe("");

    // The drill-down of an allowed cell lists the matching rule.
    fireEvent.click(within(screen.getAllByTestId("matrix-row")[0]).getAllByTestId("matrix-cell")[0]);
    expect(await screen.findByTestId("matrix-drill-rule")).toHaveTextContent(
      "RoleBinding default/zeta-> Role pod-reader | verbs: get, list | resources: pods",
    );

    fireEvent.change(screen.getByLabelText("matrix-filter"), { target: { value: "nodes" } });
    expect(screen.getAllByTestId("matrix-row")).toHaveLength(1);
  });

  it("a progress message draws again only the cells whose verdict it changed", async () => {
    let channel!: MockChannel<MatrixBatch>;
    batches.push((c) => {
      channel = c;
      return new Promise(() => {});
    });
    const snapshot = (cells: MatrixBatch["cells"]): MatrixBatch => ({
      cells,
      evaluatedCells: cells.length,
      errorCells: 0,
      hasPending: true,
      stopReason: null,
      requiresRefresh: false,
    });
    const podsGet = { resourceIndex: 0, verb: "get", result: { allowed: true, denied: false } };
    const nodesGet = { resourceIndex: 1, verb: "get", result: { allowed: false, denied: true, reason: "no rule" } };
    const nodesList = { resourceIndex: 1, verb: "list", result: { allowed: false, denied: false, error: "timeout" } };
    render(<RbacPanel panelId="p1" />);
    fireEvent.click(screen.getByTestId("rbac-nav-subject-access"));
    fireEvent.click(await screen.findByLabelText("Select ServiceAccount"));
    fireEvent.click(await screen.findByText("default/deployer"));
    await waitFor(() => expect(screen.getAllByTestId("matrix-row")).toHaveLength(2));
    await waitFor(() => expect(channel).toBeDefined());
    const drawn = vi.mocked(cellDescription);
    const drawnBy = async (message: MatrixBatch) => {
      drawn.mockClear();
      await act(() => channel.send(message));
      return drawn.mock.calls.map(([r, verb]) => `${r.name}/${verb}`);
    };

    expect(await drawnBy(snapshot([podsGet]))).toEqual(["pods/get"]);
    expect(await drawnBy(snapshot([podsGet, nodesGet]))).toEqual(["nodes/get"]);
    // The same verdicts again in a newer snapshot (fresh objects off the wire) draw nothing.
    expect(await drawnBy({ ...snapshot([podsGet, nodesGet]), evaluatedCells: 3 })).toEqual([]);
    expect(await drawnBy(snapshot([podsGet, nodesGet, nodesList, { ...podsGet, verb: "list" }]))).toEqual(["pods/list", "nodes/list"]);
    expect(screen.getByTestId("matrix-status")).toHaveTextContent("Checking permissions: 4 of 5");
    expect(cells(0)).toEqual(["Y", "Y", "-", "-", "-", "-", "...", "-"]);
    expect(cells(1)).toEqual(["N", "?", "-", "-", "-", "-", "-", "-"]);
  });

  it("the Group picker inspects a typed name that no binding names", async () => {
    batches.push(() => new Promise(() => {}));
    render(<RbacPanel panelId="p1" />);
    fireEvent.click(screen.getByTestId("rbac-nav-subject-access"));
    fireEvent.click(await screen.findByLabelText("Group"));
    expect(screen.getByTestId("rbac-subject-list-note")).toHaveTextContent("Type any group name to inspect it.");
    fireEvent.click(screen.getByLabelText("Select Group"));
    const search = await screen.findByLabelText("Search Group");
    fireEvent.change(search, { target: { value: "auditors" } });
    expect(screen.getAllByTestId("rbac-subject-option")[0]).toHaveTextContent('Inspect "auditors"');
    fireEvent.keyDown(search, { key: "Enter" });
    await waitFor(() => expect(bridge.callsOf("kubernetes_rbac_matrix_start")).toHaveLength(1));
    expect(bridge.callsOf("kubernetes_rbac_matrix_start")[0].request).toMatchObject({
      subjectKind: "Group",
      subjectName: "auditors",
      subjectNamespace: null,
      targetNamespace: "default",
      context: "kind",
    });
  });

  it("closing the panel during a batch cancels it and disposes of the session", async () => {
    batches.push(() => new Promise(() => {}));
    const view = render(<RbacPanel panelId="p1" />);
    fireEvent.click(screen.getByTestId("rbac-nav-subject-access"));
    fireEvent.click(await screen.findByLabelText("Self (kubeconfig user)"));
    await waitFor(() => expect(bridge.callsOf("kubernetes_rbac_matrix_next")).toHaveLength(1));
    expect(bridge.callsOf("kubernetes_rbac_aggregate_subject_permissions")).toHaveLength(0);
    // The user's own matrix has no preview, so its legend names no R.
    expect(screen.getAllByTestId("matrix-legend-entry").map((e) => e.textContent![0])).toEqual([".", "Y", "N", "-", "?"]);
    const batchId = bridge.callsOf("kubernetes_rbac_matrix_next")[0].requestId;
    view.unmount();
    expect(bridge.callsOf("cancel_rbac_operation").map((c) => c.requestId)).toContain(batchId);
    expect(bridge.callsOf("kubernetes_rbac_matrix_dispose")).toEqual([{ sessionId: "s1" }]);
  });

  it("a failed refresh of an inventory list keeps its rows and shows the error", async () => {
    render(<RbacPanel panelId="p1" />);
    await screen.findByText("pod-reader");
    bridge.fail("kubernetes_rbac_list_roles", "RBAC request time budget reached");
    fireEvent.click(screen.getByLabelText("explorer-refresh"));
    expect(await screen.findByTestId("panel-error")).toHaveTextContent("RBAC request time budget reached");
    expect(screen.getByText("pod-reader")).toBeInTheDocument();
  });

  it("who can: an initial query scans at once in its namespace; a failing rescan keeps the earlier result", async () => {
    const r = (name: string, allowed: boolean): SubjectAccessResult => ({
      kind: "ServiceAccount",
      name,
      namespace: "team-a",
      allowed,
      denied: !allowed,
    });
    bridge.script({
      kubernetes_rbac_list_api_resources: () => ({ items: [pods, nodes], truncated: false, limit: 500 }),
      kubernetes_rbac_who_can_access: () => ({
        results: [r("reader", false), r("admin", true)],
        evaluatedSubjects: 2,
        totalSubjects: 3,
        truncated: true,
        inventoryTruncated: false,
        stopReason: "request budget reached",
      }),
    });
    appStore.setState({ kubernetesCurrentNamespaceName: "default" });
    render(
      <RbacPanel
        panelId="p1"
        initial={{ whoCan: { group: "", resource: "pods", verb: "list", namespaced: true, namespace: "team-a" }, pin: null }}
      />,
    );
    const result = await screen.findByTestId("who-can-result");
    expect(result).toHaveTextContent("Partial scan: evaluated 2 of 3 discovered subjects (request budget reached).");
    expect(screen.getByTestId("who-can-counts")).toHaveTextContent("1 allowed | 1 denied | 0 errors | 2 total");
    expect(screen.getAllByTestId("who-can-row").map((row) => row.children[1].textContent)).toEqual(["team-a/admin", "team-a/reader"]);
    expect(screen.getByText(/Namespaced \(evaluated in team-a, where the request was denied/)).toBeInTheDocument();
    expect(bridge.callsOf("kubernetes_rbac_who_can_access")[0].request).toMatchObject({
      group: "",
      resource: "pods",
      verb: "list",
      targetNamespace: "team-a",
      namespaced: true,
      context: "kind",
    });
    // The Roles list still loads behind the analysis view.
    expect(bridge.callsOf("kubernetes_rbac_list_roles")).toHaveLength(1);

    // Find subjects: the panel's namespace from now on; a new parameter set that fails shows no old result.
    bridge.fail("kubernetes_rbac_who_can_access", "Too many RBAC requests are active. Wait for one to finish");
    fireEvent.click(screen.getByTestId("who-can-find"));
    expect(await screen.findByTestId("panel-error")).toHaveTextContent("Too many RBAC requests are active. Wait for one to finish");
    expect(bridge.callsOf("kubernetes_rbac_who_can_access").at(-1)!.request).toMatchObject({ targetNamespace: "default" });
    expect(screen.queryByTestId("who-can-result")).toBeNull();
    expect(screen.getByText(/Namespaced \(evaluate against the global namespace selector/)).toBeInTheDocument();
  });

  it("a refused read in the panel's own detail hands its who-can query to the panel", async () => {
    bridge.script({
      kubernetes_rbac_list_api_resources: () => ({ items: [pods], truncated: false, limit: 500 }),
      kubernetes_rbac_who_can_access: () => ({
        results: [],
        evaluatedSubjects: 0,
        totalSubjects: 0,
        truncated: false,
        inventoryTruncated: false,
      }),
    });
    bridge.fail("resource_explorer_get_object", { code: "forbidden", message: "roles is forbidden" });
    render(<RbacPanel panelId="p1" />);
    fireEvent.click(await screen.findByText("pod-reader"));
    fireEvent.click(await screen.findByTestId("explorer-who-can"));
    await waitFor(() => expect(bridge.callsOf("kubernetes_rbac_who_can_access")).toHaveLength(1));
    expect(bridge.callsOf("kubernetes_rbac_who_can_access")[0].request).toMatchObject({
      group: "rbac.authorization.k8s.io",
      resource: "roles",
      verb: "get",
      namespaced: true,
      targetNamespace: "default",
    });
    expect(screen.getByTestId("rbac-nav-who-can")).toHaveAttribute("data-selected", "true");
    expect(appStore.getState().panels).toHaveLength(0);
  });

  it("who can: the same scan failing again keeps its last result below the error", async () => {
    bridge.script({
      kubernetes_rbac_list_api_resources: () => ({ items: [pods], truncated: false, limit: 500 }),
      kubernetes_rbac_who_can_access: () => ({
        results: [{ kind: "Group", name: "system:masters", allowed: true, denied: false }],
        evaluatedSubjects: 1,
        totalSubjects: 1,
        truncated: false,
        inventoryTruncated: false,
      }),
    });
    render(<RbacPanel panelId="p1" />);
    fireEvent.click(screen.getByTestId("rbac-nav-who-can"));
    expect(screen.getByText("Submit above to scan every known subject.")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("who-can-find"));
    await screen.findByTestId("who-can-result");
    bridge.fail("kubernetes_rbac_who_can_access", "RBAC request cancelled");
    fireEvent.click(screen.getByTestId("who-can-find"));
    expect(await screen.findByTestId("panel-error")).toHaveTextContent("RBAC request cancelled");
    expect(screen.getByTestId("who-can-counts")).toHaveTextContent("1 allowed | 0 denied | 0 errors | 1 total");
  });
});
