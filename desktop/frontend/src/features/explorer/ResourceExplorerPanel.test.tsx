import { useSyncExternalStore } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../../store/appStore";
import { MockBridge, MockChannel } from "../../testing/mockBridge";
import { PanelType } from "../../shared/panel";
import "../../testing/panels";
import { ResourceExplorerPanel } from "./ResourceExplorerPanel";
import type { LogBuffer } from "../resourceView/logBuffer";
import type { ExplorerKind, ExplorerList, LogTargets } from "../../ipc/explorerWire";
import { collectGarbageSoon } from "../../ipc/shell";
import { backlogCollectGapMs, fullBatchLines, largeBacklogLines } from "../resourceView/podLogs";

vi.mock("../editor/CodeEditor", () => ({
  CodeEditor: ({ value, testId }: { value?: string; testId?: string }) => <pre data-testid={testId}>{value}</pre>,
}));
vi.mock("../../ipc/shell", async (original) => ({
  ...(await original<typeof import("../../ipc/shell")>()),
  collectGarbageSoon: vi.fn(),
}));
vi.mock("../resourceView/LogViewer", () => ({
  LogViewer: ({ buffer }: { buffer: LogBuffer }) => {
    useSyncExternalStore(buffer.subscribe, () => buffer.version);
    return <pre data-testid="logs-viewer">{buffer.lines().join("\n")}</pre>;
  },
}));

const kinds: ExplorerKind[] = [
  { group: "", version: "v1", kind: "Pod", plural: "pods", namespaced: true, category: "Workloads" },
  { group: "apps", version: "v1", kind: "Deployment", plural: "deployments", namespaced: true, category: "Workloads" },
  { group: "", version: "v1", kind: "Secret", plural: "secrets", namespaced: true, category: "Config" },
];

function page(from: number, count: number, token: string | null, remaining: number | null = null): ExplorerList {
  return {
    columns: [
      { name: "Name", type: "string", format: "name", description: "", priority: 0 },
      { name: "Status", type: "string", format: "", description: "", priority: 0 },
      { name: "IP", type: "string", format: "", description: "", priority: 1 },
    ],
    rows: Array.from({ length: count }, (_, i) => ({
      uid: `u${from + i}`,
      name: `pod-${from + i}`,
      namespace: "bulk",
      cells: [`pod-${from + i}`, "Running", "10.0.0.1"],
      labels: {},
      ownerReferences: [],
      creationTimestamp: "",
    })),
    continueToken: token,
    remainingItemCount: remaining,
  };
}

let bridge: MockBridge;
beforeEach(() => {
  appStore.setState({ kubernetesCurrentContextName: "dev", kubernetesCurrentNamespaceName: "bulk" });
  bridge = new MockBridge({
    resource_explorer_list_kinds: () => ({ items: kinds, truncated: false }),
    resource_explorer_list: (a) => {
      const token = (a.request as { continueToken: string | null }).continueToken;
      return token === null ? page(0, 100, "t1", 1234) : page(100, 100, "t2", 1134);
    },
    cancel_resource_explorer_operation: () => null,
    kubernetes_rbac_who_can_check: () => ({ ready: true, missing: [] }),
    cancel_rbac_operation: () => null,
  }).install();
});

const rangeText = () => screen.getByTestId("explorer-page-range").textContent;

describe("resource explorer panel", () => {
  it("asks for a cluster first, then shows the table once a context is current", async () => {
    appStore.setState({ kubernetesCurrentContextName: "" });
    render(<ResourceExplorerPanel />);
    expect(screen.getByText("No cluster connected")).toBeInTheDocument();
    expect(screen.getByText(/The resource explorer needs an active context/)).toBeInTheDocument();
    expect(bridge.calls).toHaveLength(0);
    act(() => appStore.setState({ kubernetesCurrentContextName: "dev" }));
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    expect(bridge.callsOf("resource_explorer_list")[0]).toMatchObject({
      context: "dev",
      request: { kind: { group: "", version: "v1", kind: "Pod", plural: "pods" }, namespace: "bulk", pageSize: 100, continueToken: null },
    });
  });

  it("pages forward and back; a quick Previous cancels the pending page by its id and never shows it", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    const held = bridge.hold("resource_explorer_list");
    fireEvent.click(screen.getByLabelText("explorer-next-page"));
    await waitFor(() => expect(held.calls()).toBe(1));
    const nextId = bridge.callsOf("resource_explorer_list").at(-1)!.requestId;
    fireEvent.click(screen.getByLabelText("explorer-previous-page"));
    await waitFor(() => expect(bridge.callsOf("cancel_resource_explorer_operation")).toContainEqual({ requestId: nextId }));
    held.resolve(page(100, 100, "t2"));
    await waitFor(() => expect(held.calls()).toBe(2));
    held.resolve(page(0, 100, "t1", 1234));
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    expect(screen.queryByText("pod-100")).toBeNull();
    expect(screen.getByText("Page 1")).toBeInTheDocument();
  });

  it("an expired page offers Back to first page, which asks again without a token", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    fireEvent.click(screen.getByLabelText("explorer-next-page"));
    await waitFor(() => expect(rangeText()).toBe("101-200 of ~1,334"));
    const expired = "This page expired because the list changed on the server. Go back to the first page.";
    bridge.fail("resource_explorer_list", expired);
    fireEvent.click(screen.getByLabelText("explorer-next-page"));
    await screen.findByText(expired);
    bridge.script({ resource_explorer_list: () => page(0, 100, "t1", 1234) });
    fireEvent.click(screen.getByText("Back to first page"));
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    expect(bridge.callsOf("resource_explorer_list").at(-1)!.request).toMatchObject({ continueToken: null });
    expect(screen.queryByText(expired)).toBeNull();
  });

  it("sends selectors from the filter box and filters the loaded page by free text", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    fireEvent.change(screen.getByLabelText("explorer-filter"), { target: { value: "pod-1 -l app=web status.phase=Running" } });
    await waitFor(() =>
      expect(bridge.callsOf("resource_explorer_list").at(-1)!.request).toMatchObject({
        labelSelector: "app=web",
        fieldSelector: "status.phase=Running",
        continueToken: null,
      }),
    );
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334 | 11 matches on this page"));
  });

  it.each([
    { debug: false, detail: false },
    { debug: true, detail: true },
  ])("a failed list says what failed and where, the raw chain only in debug mode ($debug)", async ({ debug, detail }) => {
    const raw = "error sending request - client error (Connect) - TLS handshake failed - invalid peer certificate: UnknownIssuer";
    bridge.fail("resource_explorer_list", raw);
    appStore.setState({
      isDebugMode: debug,
      activeDiscoveredContext: {
        name: "kind",
        clusterName: "kind",
        clusterServer: "https://10.9.8.7:6443",
        source: { type: "native", path: "/k" },
        authType: { type: "certOrToken" },
        clusterProxyUrl: null,
      },
    });
    render(<ResourceExplorerPanel />);
    expect(await screen.findByText(/The TLS check of the cluster at 10\.9\.8\.7:6443 failed/)).toBeInTheDocument();
    expect(!!screen.queryByTestId("panel-error-detail")).toBe(detail);
  });

  it("a pinned panel's failed list names its own cluster after the global context moves on", async () => {
    const context = (name: string, clusterServer: string) => ({
      name,
      clusterName: name,
      clusterServer,
      source: { type: "native" as const, path: "/k" },
      authType: { type: "certOrToken" as const },
      clusterProxyUrl: null,
    });
    bridge.fail(
      "resource_explorer_list",
      "error sending request - client error (Connect) - tcp connect error: Connection refused (os error 111)",
    );
    appStore.setState({
      discoveredContexts: [context("dev", "https://10.1.1.1:6443"), context("prod", "https://10.2.2.2:6443")],
      activeDiscoveredContext: context("dev", "https://10.1.1.1:6443"),
    });
    render(<ResourceExplorerPanel />);
    expect(await screen.findByText(/Nothing accepts connections at 10\.1\.1\.1:6443/)).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("pin-resource-explorer"));
    act(() =>
      appStore.setState({ kubernetesCurrentContextName: "prod", activeDiscoveredContext: context("prod", "https://10.2.2.2:6443") }),
    );
    expect(await screen.findByText(/Nothing accepts connections at 10\.1\.1\.1:6443/)).toBeInTheDocument();
    expect(screen.queryByText(/10\.2\.2\.2/)).toBeNull();
    expect(screen.queryByText(/os error 111/)).toBeNull();
  });

  it("loads again after the kubeconfig changed only when its list failed or its server moved", async () => {
    const dev = (clusterServer: string) => ({
      name: "dev",
      clusterName: "dev",
      clusterServer,
      source: { type: "native" as const, path: "/k" },
      authType: { type: "certOrToken" as const },
      clusterProxyUrl: null,
    });
    appStore.setState({ activeDiscoveredContext: dev("https://10.1.1.1:6443") });
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    const lists = () => bridge.callsOf("resource_explorer_list").length;
    const announce = () => act(() => appStore.getState().announceKubeconfigReload());

    announce();
    expect(lists()).toBe(1);

    act(() => appStore.setState({ activeDiscoveredContext: dev("https://10.1.1.1:7443") }));
    announce();
    await waitFor(() => expect(lists()).toBe(2));

    bridge.fail("resource_explorer_list", "error sending request - client error (Connect) - tcp connect error: Connection refused");
    fireEvent.click(screen.getByLabelText("explorer-refresh"));
    expect(await screen.findByText(/Nothing accepts connections at 10\.1\.1\.1:7443/)).toBeInTheDocument();
    bridge.script({ resource_explorer_list: () => page(0, 3, null) });
    announce();
    await waitFor(() => expect(rangeText()).toBe("1-3 of 3"));
    expect(screen.queryByTestId("panel-error")).toBeNull();
  });

  it("a forbidden list shows Who can only while the RBAC viewer is on", async () => {
    bridge.fail("resource_explorer_list", { code: "forbidden", message: "pods is forbidden" });
    render(<ResourceExplorerPanel />);
    await screen.findByText("pods is forbidden");
    expect(await screen.findByTestId("explorer-who-can")).toHaveTextContent("Who can list pods?");
    act(() => appStore.setState({ enableRbacViewer: false }));
    expect(screen.queryByTestId("explorer-who-can")).toBeNull();
    expect(screen.getByTestId("panel-error-retry")).toBeInTheDocument();
  });

  it("Who can opens an RBAC panel on the refused query, pinned where the explorer is pinned", async () => {
    bridge.fail("resource_explorer_list", { code: "forbidden", message: "pods is forbidden" });
    bridge.script({
      kubernetes_rbac_list_roles: () => ({ items: [], truncated: false, limit: 2000 }),
      kubernetes_rbac_list_api_resources: () => ({ items: [], truncated: false, limit: 500 }),
      kubernetes_rbac_who_can_access: () => ({
        results: [],
        evaluatedSubjects: 0,
        totalSubjects: 0,
        truncated: false,
        inventoryTruncated: false,
      }),
    });
    const explorer = render(<ResourceExplorerPanel />);
    fireEvent.click(await screen.findByTestId("explorer-who-can"));
    fireEvent.click(screen.getByLabelText("pin-resource-explorer"));
    // The global context moves on; the pinned explorer and what it opens stay on "dev".
    act(() => appStore.setState({ kubernetesCurrentContextName: "prod", kubernetesCurrentNamespaceName: "other" }));
    // pinned, the button asks again whether who-can may run on "dev"
    await waitFor(() => expect(bridge.callsOf("kubernetes_rbac_who_can_check").at(-1)).toMatchObject({ context: "dev" }));
    fireEvent.click(await screen.findByTestId("explorer-who-can"));

    const opened = appStore.getState().panels.filter((p) => p.type === PanelType.Rbac);
    expect(opened).toHaveLength(2);
    expect(opened[1].isActive).toBe(true);
    explorer.unmount();
    const [first, second] = opened.map((panel) => render(<>{panel.view}</>).container);
    await waitFor(() => expect(bridge.callsOf("kubernetes_rbac_who_can_access")).toHaveLength(2));
    const [unpinned, pinned] = bridge.callsOf("kubernetes_rbac_who_can_access").map((c) => c.request);
    const query = { group: "", resource: "pods", verb: "list", namespaced: true };
    expect(unpinned).toMatchObject({ ...query, targetNamespace: "bulk", context: "prod" });
    expect(pinned).toMatchObject({ ...query, targetNamespace: "bulk", context: "dev" });
    expect(within(first).queryByTestId("pinned-context")).toBeNull();
    expect(within(second).getAllByTestId("pinned-context")[0]).toHaveTextContent("dev");
  });

  it("rebuilds on kubeconfig-context-changed unless pinned", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    fireEvent.click(screen.getAllByTestId("explorer-row")[0]);
    expect(await screen.findByTestId("explorer-detail")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("pin-resource-explorer"));
    const lists = bridge.callsOf("resource_explorer_list").length;
    act(() => bridge.emit("kubeconfig-context-changed"));
    expect(screen.getByTestId("explorer-detail")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("unpin-resource-explorer"));
    expect(screen.getByTestId("explorer-detail")).toBeInTheDocument();
    expect(bridge.callsOf("resource_explorer_list")).toHaveLength(lists);
    act(() => bridge.emit("kubeconfig-context-changed"));
    await waitFor(() => expect(screen.queryByTestId("explorer-detail")).toBeNull());
  });
});

describe("panel keys and the kind search", () => {
  it("Enter in the kind search picks the best match, clears the box and leaves it", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    const search = screen.getByLabelText("explorer-kind-search");
    fireEvent.keyDown(screen.getByTestId("resource-explorer"), { key: "k", ctrlKey: true });
    expect(search).toHaveFocus();
    fireEvent.change(search, { target: { value: "deploy" } });
    expect(screen.getAllByTestId(/^explorer-kind-/)[0]).toHaveAttribute("data-testid", "explorer-kind-apps-Deployment");
    fireEvent.keyDown(search, { key: "Enter" });
    expect(search).toHaveValue("");
    expect(search).not.toHaveFocus();
    await waitFor(() =>
      expect(bridge.callsOf("resource_explorer_list").at(-1)!.request).toMatchObject({ kind: { plural: "deployments" } }),
    );
  });

  it("Escape leaves a text box; on the table it closes the detail and the table keeps the focus", async () => {
    render(<ResourceExplorerPanel />);
    await waitFor(() => expect(rangeText()).toBe("1-100 of ~1,334"));
    fireEvent.click(screen.getAllByTestId("explorer-row")[0]);
    await screen.findByTestId("explorer-detail");
    const filter = screen.getByLabelText("explorer-filter");
    filter.focus();
    fireEvent.keyDown(filter, { key: "Escape" });
    expect(filter).not.toHaveFocus();
    expect(screen.getByTestId("explorer-detail")).toBeInTheDocument();
    const table = screen.getByTestId("explorer-table");
    table.focus();
    fireEvent.keyDown(table, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("explorer-detail")).toBeNull());
    expect(table).toHaveFocus();
  });
});

describe("object detail", () => {
  const secret = {
    object: {
      kind: "Secret",
      metadata: { name: "db", namespace: "bulk", uid: "s1", creationTimestamp: "2026-01-01T00:00:00Z" },
      type: "Opaque",
      data: { password: "<redacted: 24 bytes>", blob: "<redacted: 3 bytes>" },
    },
    yaml: "kind: Secret\n",
  };

  async function openSecret() {
    bridge.script({
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "db" }] }),
      resource_explorer_get_object: () => secret,
    });
    render(<ResourceExplorerPanel />);
    fireEvent.click(await screen.findByTestId("explorer-kind-core-Secret"));
    await waitFor(() => expect(bridge.callsOf("resource_explorer_list").at(-1)!.request).toMatchObject({ kind: { plural: "secrets" } }));
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    return screen.findByTestId("explorer-detail");
  }

  it("a pod's controller is a link that opens it in the detail, and Back returns to the pod", async () => {
    bridge.script({
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "web-1" }] }),
      resource_explorer_get_object: (a) => {
        const r = a.request as { kind: { plural: string }; name: string };
        return r.kind.plural === "pods"
          ? {
              object: {
                metadata: {
                  name: "web-1",
                  namespace: "bulk",
                  uid: "p1",
                  ownerReferences: [{ apiVersion: "apps/v1", kind: "Deployment", name: "<b>web</b>", controller: true }],
                },
              },
              yaml: "",
            }
          : { object: { metadata: { name: r.name, namespace: "bulk", uid: "d1" } }, yaml: "" };
      },
    });
    render(<ResourceExplorerPanel />);
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    const detail = await screen.findByTestId("explorer-detail");
    const link = await within(detail).findByTestId("explorer-detail-link");
    expect(link).toHaveTextContent("Deployment/<b>web</b>");
    expect(link.querySelector("b")).toBeNull();
    fireEvent.click(link);
    await waitFor(() =>
      expect(bridge.callsOf("resource_explorer_get_object").at(-1)!.request).toMatchObject({
        kind: { group: "apps", kind: "Deployment", plural: "deployments" },
        namespace: "bulk",
        name: "<b>web</b>",
      }),
    );
    expect(within(detail).getByLabelText("explorer-back")).toBeEnabled();
    fireEvent.click(within(detail).getByLabelText("explorer-back"));
    expect(await within(detail).findByTestId("explorer-detail-link")).toHaveTextContent("Deployment/<b>web</b>");
  });

  it("shows a Secret's placeholder until one key is revealed, and forgets it on Hide", async () => {
    bridge.script({
      resource_explorer_reveal_secret_key: (a) =>
        a.key === "password" ? { text: "correct-horse-battery-ok", byteLength: 24 } : { text: null, byteLength: 3 },
    });
    const detail = await openSecret();
    await within(detail).findByText("<redacted: 24 bytes>");
    expect(within(detail).queryByText("correct-horse-battery-ok")).toBeNull();
    const rows = within(detail).getAllByTestId("explorer-secret-row");
    fireEvent.click(within(rows[1]).getByLabelText("explorer-secret-reveal"));
    await within(rows[1]).findByText("24 bytes");
    expect(within(rows[1]).getByText("correct-horse-battery-ok")).toBeInTheDocument();
    expect(within(rows[0]).getByText("<redacted: 3 bytes>")).toBeInTheDocument();
    expect(bridge.callsOf("resource_explorer_reveal_secret_key")).toEqual([
      expect.objectContaining({ namespace: "bulk", name: "db", key: "password", context: "dev" }),
    ]);
    fireEvent.click(within(rows[0]).getByLabelText("explorer-secret-reveal"));
    await within(rows[0]).findByText("binary data (3 bytes)");
    expect(within(rows[0]).queryByText("Copy")).toBeNull();
    fireEvent.click(within(rows[1]).getByLabelText("explorer-secret-hide"));
    expect(within(detail).queryByText("correct-horse-battery-ok")).toBeNull();
    expect(bridge.callsOf("resource_explorer_reveal_secret_key")).toHaveLength(2);
  });

  it("YAML, events of the object's uid, and related objects that open in turn", async () => {
    bridge.script({
      resource_explorer_list_events: () => [
        { type: "Warning", reason: "BackOff", message: "restarting", count: 3, lastSeen: null, source: "kubelet" },
      ],
      resource_explorer_related: () => ({
        owners: [{ kind: "Deployment", name: "web", namespace: "bulk", group: "apps", version: "v1", plural: "deployments" }],
        children: [],
        groups: [],
        truncated: true,
      }),
    });
    const detail = await openSecret();
    fireEvent.click(within(detail).getByRole("tab", { name: "YAML" }));
    expect(await within(detail).findByTestId("explorer-yaml")).toHaveTextContent("kind: Secret");
    fireEvent.click(within(detail).getByRole("tab", { name: "Events" }));
    expect(await within(detail).findByTestId("explorer-event")).toHaveTextContent("x3 | kubelet");
    expect(bridge.callsOf("resource_explorer_list_events")[0]).toMatchObject({ uid: "s1", namespace: "bulk" });
    fireEvent.click(within(detail).getByRole("tab", { name: "Related" }));
    await within(detail).findByText("Only the first page of candidates was checked, so some entries may be missing.");
    expect(within(detail).getByText("No child objects found.")).toBeInTheDocument();
    fireEvent.click(within(detail).getByText("web"));
    await waitFor(() =>
      expect(bridge.callsOf("resource_explorer_get_object").at(-1)!.request).toMatchObject({
        name: "web",
        kind: { plural: "deployments" },
      }),
    );
    expect(within(detail).getByRole("tab", { name: "Related" })).toHaveAttribute("aria-selected", "true");
    fireEvent.click(within(detail).getByLabelText("explorer-back"));
    await waitFor(() => expect(bridge.callsOf("resource_explorer_get_object").at(-1)!.request).toMatchObject({ name: "db" }));
  });

  it("a service account's Access tab lists its bindings from the RBAC viewer; Retry asks again and a binding opens in the detail", async () => {
    const account: ExplorerKind = {
      group: "",
      version: "v1",
      kind: "ServiceAccount",
      plural: "serviceaccounts",
      namespaced: true,
      category: "Access Control",
    };
    let permissionsFail = true;
    bridge.script({
      resource_explorer_list_kinds: () => ({ items: [...kinds, account], truncated: false }),
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "deployer" }] }),
      resource_explorer_get_object: (a) => ({
        object: { kind: "ServiceAccount", metadata: { name: (a.request as { name: string }).name, namespace: "bulk", uid: "sa1" } },
        yaml: "",
      }),
      kubernetes_rbac_aggregate_subject_permissions: () => {
        if (permissionsFail) throw new Error("RBAC request time budget reached");
        return {
          bindings: [
            {
              kind: "RoleBinding",
              name: "deployer-edit",
              namespace: "bulk",
              roleRef: { apiGroup: "rbac.authorization.k8s.io", kind: "ClusterRole", name: "edit" },
              roleRules: [],
            },
          ],
          rules: [],
          truncated: false,
        };
      },
    });
    render(<ResourceExplorerPanel />);
    fireEvent.click(await screen.findByTestId("explorer-kind-core-ServiceAccount"));
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    const detail = await screen.findByTestId("explorer-detail");
    fireEvent.click(within(detail).getByRole("tab", { name: "Access" }));
    expect(await within(detail).findByTestId("panel-error")).toHaveTextContent(
      "Could not read the bindings: RBAC request time budget reached",
    );
    expect(bridge.callsOf("kubernetes_rbac_aggregate_subject_permissions")[0]).toMatchObject({
      kind: "ServiceAccount",
      name: "deployer",
      namespace: "bulk",
      context: "dev",
    });

    permissionsFail = false;
    fireEvent.click(within(detail).getByTestId("panel-error-retry"));
    const bindings = await within(detail).findByTestId("subject-bindings");
    expect(within(bindings).getByTestId("subject-binding")).toHaveTextContent(
      "RoleBinding bulk/deployer-edit -> ClusterRole edit (0 rules)",
    );
    fireEvent.click(within(bindings).getByRole("button", { name: "edit" }));
    await waitFor(() =>
      expect(bridge.callsOf("resource_explorer_get_object").at(-1)!.request).toMatchObject({
        name: "edit",
        namespace: null,
        kind: { kind: "ClusterRole" },
      }),
    );
    expect(within(detail).getByLabelText("explorer-back")).toBeEnabled();
  });
});

describe("pod logs", () => {
  const targets: LogTargets = {
    pods: [
      {
        name: "chatty",
        namespace: "bulk",
        phase: "Running",
        ready: true,
        restarts: 0,
        containers: [{ name: "app", init: false, state: "running", reason: null, restartCount: 0, hasPrevious: false }],
        defaultContainer: null,
      },
    ],
    truncated: false,
  };

  async function openLogs() {
    bridge.script({
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "chatty" }] }),
      resource_explorer_get_object: () => ({ object: { metadata: { name: "chatty", uid: "p1" } }, yaml: "" }),
      resource_explorer_log_targets: () => targets,
      resource_explorer_pod_logs: () => ({ lines: ["2026-01-01T00:00:00Z \x1b[32mhello\x1b[0m"], truncated: false }),
      cancel_pod_log_stream: () => null,
    });
    render(<ResourceExplorerPanel />);
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    const detail = await screen.findByTestId("explorer-detail");
    fireEvent.click(within(detail).getByRole("tab", { name: "Logs" }));
    await waitFor(() => expect(within(detail).getByTestId("logs-viewer")).toHaveTextContent("hello"));
    return detail;
  }

  it("follows through the channel, drops a stopped stream's late lines, and ends with its reason", async () => {
    const channels: { streamId: string; channel: MockChannel<unknown> }[] = [];
    bridge.script({
      resource_explorer_follow_pod_logs: (a) => {
        channels.push({ streamId: a.streamId as string, channel: a.onEvent as MockChannel<unknown> });
        return new Promise(() => {});
      },
    });
    const detail = await openLogs();
    fireEvent.click(within(detail).getByLabelText("logs-follow"));
    await waitFor(() => expect(channels).toHaveLength(1));
    expect(bridge.callsOf("resource_explorer_follow_pod_logs")[0]).toMatchObject({
      request: { namespace: "bulk", pod: "chatty", container: "app", previous: false, tailLines: 500 },
      context: "dev",
    });
    await act(() => channels[0].channel.send({ type: "lines", lines: ["2026-01-01T00:00:01Z one", "two"] }));
    expect(within(detail).getByTestId("logs-viewer").textContent).toBe("one\ntwo");

    // Changing the tail restarts the stream with an empty buffer; the old one is cancelled and ignored.
    fireEvent.change(within(detail).getByLabelText("logs-tail"), { target: { value: "100" } });
    await waitFor(() => expect(channels).toHaveLength(2));
    expect(bridge.callsOf("cancel_pod_log_stream")).toEqual([{ streamId: channels[0].streamId }]);
    await act(() => channels[0].channel.send({ type: "lines", lines: ["stale"] }));
    expect(within(detail).getByTestId("logs-viewer").textContent).toBe("");

    await act(() => channels[1].channel.send({ type: "lines", lines: ["three"] }));
    await act(() => channels[1].channel.send({ type: "ended", reason: "pod deleted" }));
    expect(within(detail).getByTestId("logs-notice")).toHaveTextContent("Stream ended: pod deleted");
    expect(within(detail).getByTestId("logs-viewer").textContent).toBe("three");
    expect(within(detail).getByLabelText("logs-follow")).toHaveAttribute("aria-pressed", "false");
    expect(bridge.callsOf("resource_explorer_pod_logs")).toHaveLength(1);
    expect(bridge.callsOf("cancel_pod_log_stream")).toHaveLength(1);
    // both streams are over: neither channel holds on to the view's buffer
    expect(channels.map((c) => c.channel.onmessage)).toEqual([null, null]);
  });

  it("a failed follow call ends its stream with the failure as the reason", async () => {
    bridge.fail("resource_explorer_follow_pod_logs", "Too many log streams open.");
    const detail = await openLogs();
    fireEvent.click(within(detail).getByLabelText("logs-follow"));
    expect(await within(detail).findByTestId("logs-notice")).toHaveTextContent("Stream ended: Too many log streams open.");
  });

  it("keeps the newest 10000 followed lines and says older ones were dropped", async () => {
    let channel: MockChannel<unknown> | null = null;
    bridge.script({
      resource_explorer_follow_pod_logs: (a) => {
        channel = a.onEvent as MockChannel<unknown>;
        return new Promise(() => {});
      },
    });
    const detail = await openLogs();
    fireEvent.click(within(detail).getByLabelText("logs-follow"));
    await waitFor(() => expect(channel).not.toBeNull());
    await act(() => channel!.send({ type: "lines", lines: Array.from({ length: 10001 }, (_, i) => `l${i}`) }));
    const shown = within(detail).getByTestId("logs-viewer").textContent!.split("\n");
    expect([shown.length, shown[0], shown.at(-1)]).toEqual([10000, "l1", "l10000"]);
    expect(within(detail).getByTestId("logs-notice")).toHaveTextContent("Older lines were dropped (keeping the last 10000).");
  });

  it("joins a long line's pieces before it cleans it, and keeps its bytes bounded by dropping the oldest lines", async () => {
    let channel: MockChannel<unknown> | null = null;
    bridge.script({
      resource_explorer_follow_pod_logs: (a) => {
        channel = a.onEvent as MockChannel<unknown>;
        return new Promise(() => {});
      },
    });
    const detail = await openLogs();
    fireEvent.click(within(detail).getByLabelText("logs-follow"));
    await waitFor(() => expect(channel).not.toBeNull());
    const shown = () => within(detail).getByTestId("logs-viewer").textContent!.split("\n");
    const json = `{"msg":"${"v".repeat(70 * 1000)}"}`;
    const huge = "0123456789abcdef".repeat(96 * 1024); // 1.5 MiB
    const mib = 1 << 20;
    // The back end sends the 1.5 MiB line as 1 MiB and the rest; a colour escape is cut between them.
    await act(() =>
      channel!.send({
        type: "lines",
        lines: [`2026-01-01T00:00:00Z ${json}`, `2026-01-01T00:00:01Z ${huge.slice(0, mib)}\x1b[3`],
        partial: true,
      }),
    );
    expect(shown()).toEqual([json]);
    await act(() => channel!.send({ type: "lines", lines: [`2m${huge.slice(mib)}`, "2026-01-01T00:00:02Z after"] }));
    expect(shown()).toEqual([json, huge, "after"]);
    expect(within(detail).queryByTestId("logs-notice")).toBeNull();

    // 16 MiB of text hold five such lines: the oldest go, and the notice says how many.
    await act(() => channel!.send({ type: "lines", lines: Array.from({ length: 12 }, (_, i) => `${i}${huge}`) }));
    expect(shown()).toEqual(Array.from({ length: 5 }, (_, i) => `${i + 7}${huge}`));
    expect(within(detail).getByTestId("logs-notice")).toHaveTextContent(
      "Older lines were dropped (10 so far, keeping the last 16 MiB of text).",
    );
    // a moving count shows again within a second
    await act(() => channel!.send({ type: "lines", lines: [`12${huge}`] }));
    await waitFor(() => expect(within(detail).getByTestId("logs-notice")).toHaveTextContent("(11 so far,"));
  });

  it("asks for a collection once a large backlog has come in and the log has caught up, at most once a minute", async () => {
    const collect = vi.mocked(collectGarbageSoon);
    collect.mockClear();
    const clock = vi.spyOn(Date, "now").mockReturnValue(1_000_000);
    try {
      const channels: MockChannel<unknown>[] = [];
      bridge.script({
        resource_explorer_follow_pod_logs: (a) => {
          channels.push(a.onEvent as MockChannel<unknown>);
          return new Promise(() => {});
        },
      });
      const detail = await openLogs();
      fireEvent.click(within(detail).getByLabelText("logs-follow"));
      await waitFor(() => expect(channels).toHaveLength(1));
      const ch = channels[0];
      const full = (n: number) => Array.from({ length: fullBatchLines }, (_, i) => `b${n} l${i}`);
      const backlog = async (batches: number) => {
        for (let n = 0; n < batches; n++) await act(() => ch.send({ type: "lines", lines: full(n) }));
      };
      // A small log that trickles, however long, and a large one still coming: nothing.
      for (let n = 0; n < 3; n++) await act(() => ch.send({ type: "lines", lines: ["slow"] }));
      await backlog(largeBacklogLines / fullBatchLines);
      expect(collect).not.toHaveBeenCalled();
      // Caught up: the first smaller batch asks, once.
      await act(() => ch.send({ type: "lines", lines: ["caught up"] }));
      await act(() => ch.send({ type: "lines", lines: ["and trickles"] }));
      expect(collect).toHaveBeenCalledOnce();
      // Another backlog within the minute waits for the minute; then its next small batch asks.
      await backlog(largeBacklogLines / fullBatchLines);
      clock.mockReturnValue(1_000_000 + backlogCollectGapMs - 1);
      await act(() => ch.send({ type: "lines", lines: ["soon after"] }));
      expect(collect).toHaveBeenCalledOnce();
      clock.mockReturnValue(1_000_000 + backlogCollectGapMs);
      await act(() => ch.send({ type: "lines", lines: ["a minute on"] }));
      expect(collect).toHaveBeenCalledTimes(2);
      // A log whose backlog ends the stream asks as it ends.
      await backlog(largeBacklogLines / fullBatchLines);
      clock.mockReturnValue(1_000_000 + 2 * backlogCollectGapMs);
      await act(() => ch.send({ type: "ended", reason: "stream closed" }));
      expect(collect).toHaveBeenCalledTimes(3);
    } finally {
      clock.mockRestore();
    }
  });

  it("the container picker draws its marks, and Only shows one container in one click", async () => {
    const running = (name: string) => ({ name, init: false, state: "running" as const, reason: null, restartCount: 0, hasPrevious: false });
    bridge.script({
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "worker-0" }] }),
      resource_explorer_get_object: () => ({ object: { metadata: { name: "worker-0", uid: "p1" } }, yaml: "" }),
      resource_explorer_log_targets: () => ({
        pods: [{ ...targets.pods[0], name: "worker-0", containers: [running("worker"), running("metrics")] }],
        truncated: false,
      }),
      resource_explorer_pod_logs: (a) => {
        const r = a.request as { container: string | null };
        return { lines: [`2026-01-01T00:00:00Z from ${r.container}`], truncated: false };
      },
    });
    render(<ResourceExplorerPanel />);
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    const detail = await screen.findByTestId("explorer-detail");
    fireEvent.click(within(detail).getByRole("tab", { name: "Logs" }));
    const button = await within(detail).findByLabelText("logs-container");
    expect(button).toHaveTextContent("worker");
    const containersAsked = () =>
      bridge.callsOf("resource_explorer_pod_logs").map((c) => (c.request as { container: string | null }).container);
    await waitFor(() => expect(containersAsked()).toEqual(["worker"]));

    const open = async () => {
      fireEvent.keyDown(button, { key: "Enter" });
      return screen.findByRole("menu");
    };
    let menu = await open();
    const entry = (name: string) => within(menu).getByRole("menuitemcheckbox", { name: new RegExp(`^${name}`) });
    // The one chosen container is checked and marked, not drawn as a disabled entry alone.
    expect(entry("worker")).toHaveAttribute("aria-checked", "true");
    expect(entry("worker").querySelector(".check-slot svg")).not.toBeNull();
    expect(entry("metrics")).toHaveAttribute("aria-checked", "false");
    expect(entry("metrics").querySelector(".check-slot svg")).toBeNull();
    expect(entry("All containers")).toHaveAttribute("aria-checked", "false");
    // Only is offered beside every container but the one already shown alone.
    expect(within(menu).getByLabelText("logs-container-only-worker")).toHaveAttribute("data-disabled");
    fireEvent.click(within(menu).getByLabelText("logs-container-only-metrics"));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(button).toHaveTextContent(/^metrics$/);
    await waitFor(() => expect(containersAsked().at(-1)).toBe("metrics"));

    // Checking another box still adds it (both are all containers), and Only goes back to one.
    menu = await open();
    fireEvent.click(entry("worker"));
    await waitFor(() => expect(button).toHaveTextContent("All containers"));
    expect(entry("All containers")).toHaveAttribute("aria-checked", "true");
    expect(entry("metrics")).toHaveAttribute("aria-checked", "true");
    fireEvent.click(within(menu).getByLabelText("logs-container-only-worker"));
    await waitFor(() => expect(button).toHaveTextContent(/^worker$/));
    await waitFor(() => expect(containersAsked().at(-1)).toBe("worker"));
  });

  it("a container that has not started shows the plain text instead of an error block", async () => {
    bridge.script({
      resource_explorer_list: () => ({ ...page(0, 1, null), rows: [{ ...page(0, 1, null).rows[0], name: "chatty" }] }),
      resource_explorer_get_object: () => ({ object: { metadata: { name: "chatty", uid: "p1" } }, yaml: "" }),
      resource_explorer_log_targets: () => targets,
    });
    bridge.fail("resource_explorer_pod_logs", { code: "containerNotStarted", message: "container app is waiting to start" });
    render(<ResourceExplorerPanel />);
    fireEvent.click((await screen.findAllByTestId("explorer-row"))[0]);
    const detail = await screen.findByTestId("explorer-detail");
    fireEvent.click(within(detail).getByRole("tab", { name: "Logs" }));
    expect(await within(detail).findByText("This container has not started yet.")).toBeInTheDocument();
    expect(within(detail).queryByTestId("panel-error")).toBeNull();
  });
});
