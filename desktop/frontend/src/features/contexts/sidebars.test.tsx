import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import { ContextSidebar } from "./ContextSidebar";
import { clusterUnreachableMessage } from "./contextsSlice";
import { contextKey, groupLabelParts, sourceGroupKey, visibleContexts, withTilde } from "./keys";
import { NamespaceSidebar } from "./NamespaceSidebar";
import { tooltipDelayMs } from "./SidebarParts";
import { maxErrorTextLength } from "../../shared/outsideText";

const home = { type: "native" as const, path: "/home/user/.kube/config" };
const second = { type: "native" as const, path: "/work/second.kubeconfig" };
const wsl = { type: "wsl" as const, distro: "Ubuntu", path: "/home/u/.kube/config" };

describe("keys and filters", () => {
  it.each([
    { got: contextKey({ name: "dev", source: home }), want: "dev|native|/home/user/.kube/config" },
    { got: contextKey({ name: "dev", source: wsl }), want: "dev|wsl|Ubuntu|/home/u/.kube/config" },
    { got: sourceGroupKey(wsl), want: "Ubuntu:/home/u/.kube/config" },
    { got: withTilde("/home/user/.kube/config", "/home/user/"), want: "~/.kube/config" },
    { got: withTilde("/home/user", "/home/user"), want: "~" },
    { got: withTilde("/home/username/config", "/home/user"), want: "/home/username/config" },
    { got: withTilde("c:\\users\\me\\.kube\\config", "C:\\Users\\Me"), want: "~\\.kube\\config" },
    { got: withTilde("/home/user/config", null), want: "/home/user/config" },
    { got: JSON.stringify(groupLabelParts(home, "/home/user")), want: '{"dir":"~/.kube/","file":"config"}' },
    { got: JSON.stringify(groupLabelParts(wsl, "/home/user")), want: '{"dir":"","file":"Ubuntu:/home/u/.kube/config"}' },
  ])("$want", ({ got, want }) => expect(got).toBe(want));

  it("never shows Docker Desktop contexts, in any case, nor hidden ones of the same source", () => {
    const contexts = [
      discoveredContext("Docker-Desktop"),
      discoveredContext("docker-for-desktop"),
      discoveredContext("dev"),
      discoveredContext("dev", { source: second }),
    ];
    const shown = visibleContexts(contexts, [{ contextName: "dev", source: second }]);
    expect(shown.map(contextKey)).toEqual(["dev|native|/home/user/.kube/config"]);
  });
});

describe("context sidebar", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = new MockBridge({
      "plugin:path|resolve_directory": () => "/home/user",
      inspect_exec_credential: () => new Promise(() => undefined),
    }).install();
    const s = getAppState();
    s.setIsDiscovering(false);
    s.setDiscoveredContexts([
      discoveredContext("dev"),
      discoveredContext("docker-desktop"),
      discoveredContext("dev", { source: second }),
      discoveredContext("prod", { source: second }),
    ]);
    s.setActiveDiscoveredContext(discoveredContext("dev", { source: second }));
  });

  it("groups the files, marks only the active file's row and switches on a click of another row", async () => {
    render(<ContextSidebar />);
    const labels = await screen.findAllByTestId("context-group-label");
    expect(labels.map((l) => l.textContent)).toEqual(["~/.kube/config", "/work/second.kubeconfig"]);
    expect(screen.getByTestId("context-count")).toHaveTextContent("3");
    const rows = screen.getAllByTestId("context-row-dev");
    expect(rows.map((r) => r.getAttribute("aria-current"))).toEqual([null, "true"]);
    fireEvent.click(rows[1]);
    expect(bridge.callsOf("inspect_exec_credential")).toEqual([]);
    fireEvent.keyDown(rows[0], { key: "Enter" });
    expect(bridge.callsOf("inspect_exec_credential")).toEqual([
      { source: { type: "native", path: "/home/user/.kube/config" }, contextName: "dev" },
    ]);
    expect(getAppState().activeDiscoveredContext?.source).toEqual(home);
  });

  it("the gear opens the kubeconfig settings at its context without switching", () => {
    render(<ContextSidebar />);
    fireEvent.click(screen.getByLabelText("context-settings-prod"));
    expect(getAppState().settingsOpenSection).toEqual({ type: "kubeconfig", expandedContextKey: "prod|native|/work/second.kubeconfig" });
    expect(bridge.callsOf("inspect_exec_credential")).toEqual([]);
  });

  it("filters case-insensitively, collapses a group, and says when nothing matches", () => {
    render(<ContextSidebar />);
    fireEvent.change(screen.getByTestId("context-filter"), { target: { value: "PRO" } });
    expect(screen.queryAllByTestId(/^context-row-/).map((r) => r.dataset.testid)).toEqual(["context-row-prod"]);
    fireEvent.click(screen.getByLabelText("Collapse group"));
    expect(screen.queryByTestId("context-row-prod")).toBeNull();
    expect(screen.getByLabelText("Expand group")).toHaveAttribute("aria-expanded", "false");
    fireEvent.change(screen.getByTestId("context-filter"), { target: { value: "zzz" } });
    expect(screen.getByText("No contexts match")).toBeInTheDocument();
    expect(screen.getByText('"zzz"')).toBeInTheDocument();
  });

  it.each([
    { debug: false, detail: false },
    { debug: true, detail: true },
  ])("the error panel says why in a sentence, and the raw chain only in debug mode ($debug)", ({ debug, detail }) => {
    const raw = "error sending request - client error (Connect) - TLS handshake failed - invalid peer certificate: UnknownIssuer";
    getAppState().setIsDebugMode(debug);
    getAppState().setActiveDiscoveredContext(discoveredContext("dev", { source: second, clusterServer: "https://10.0.0.5:6443" }));
    getAppState().setKubernetesContextNames({ message: raw });
    render(<ContextSidebar />);
    expect(screen.getByText("Error fetching Kubernetes contexts")).toBeInTheDocument();
    expect(screen.getByTestId("sidebar-error-cause")).toHaveTextContent("The TLS check of the cluster at 10.0.0.5:6443 failed");
    expect(!!screen.queryByText(raw)).toBe(detail);
    expect(screen.queryByTestId("context-filter")).toBeNull();
  });

  it("draws only the rows in sight of thousands, and the filter finds any of them", () => {
    const many = Array.from({ length: 2000 }, (_, i) => discoveredContext(`ctx-${String(i).padStart(4, "0")}`, { source: second }));
    getAppState().setDiscoveredContexts(many);
    getAppState().setActiveDiscoveredContext(many[1999]);
    render(<ContextSidebar />);
    expect(screen.getByTestId("context-count")).toHaveTextContent("2000");
    const drawn = screen.getAllByTestId(/^context-row-/);
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    expect(screen.queryByTestId("context-row-ctx-1999")).toBeNull();
    fireEvent.change(screen.getByTestId("context-filter"), { target: { value: "1999" } });
    expect(screen.getByTestId("context-row-ctx-1999")).toHaveAttribute("aria-current", "true");
    fireEvent.keyDown(screen.getByTestId("context-row-ctx-1999"), { key: "Enter" });
    expect(bridge.callsOf("inspect_exec_credential")).toEqual([]);
  });

  it("a row's name shows in full once the pointer rests on it, on the row's own node, and goes with the pointer", () => {
    vi.useFakeTimers();
    try {
      const hostile = "prod\u001b]52;c;aGk=\u0007<img src=x onerror=alert(1)>";
      getAppState().setDiscoveredContexts([discoveredContext("dev"), discoveredContext(hostile, { source: second })]);
      render(<ContextSidebar />);
      const row = screen.getByTestId(`context-row-${hostile}`);
      const text = row.querySelector<HTMLElement>("[data-full-text]")!;
      fireEvent.pointerMove(text, { pointerType: "mouse" });
      act(() => vi.advanceTimersByTime(tooltipDelayMs - 50));
      expect(screen.queryByRole("tooltip")).toBeNull();
      act(() => vi.advanceTimersByTime(50));
      const tip = screen.getByRole("tooltip");
      expect(tip.textContent).toBe("prod\\x1b]52;c;aGk=\\x07<img src=x onerror=alert(1)>");
      expect(tip.querySelector("img")).toBeNull();
      expect(text).toHaveAttribute("aria-describedby", tip.id);
      // the node under the pointer is the one that was there, so a press and release on it click
      expect(screen.getByTestId(`context-row-${hostile}`)).toBe(row);
      fireEvent.click(row);
      expect(bridge.callsOf("inspect_exec_credential")).toHaveLength(1);

      // right after one closes, the next row's name shows at once
      fireEvent.pointerMove(text, { pointerType: "mouse" });
      act(() => vi.advanceTimersByTime(tooltipDelayMs));
      fireEvent.pointerMove(screen.getByTestId("context-row-dev").querySelector("[data-full-text]")!, { pointerType: "mouse" });
      expect(screen.getByRole("tooltip")).toHaveTextContent(/^dev$/);
      expect(text).not.toHaveAttribute("aria-describedby");
      fireEvent.pointerLeave(screen.getByTestId("context-sidebar"));
      expect(screen.queryByRole("tooltip")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("an empty discovery points at ~/.kube/config", () => {
    getAppState().setDiscoveredContexts([]);
    render(<ContextSidebar />);
    expect(screen.getByText("No contexts discovered")).toBeInTheDocument();
  });

  it.each([
    { label: "beside the list", names: ["dev"] },
    { label: "beside the load error", names: { message: "Could not load kubeconfig '/home/user/.kube/config': bad" } },
  ])("a file that does not read is listed with its error and opens in the editor, $label", ({ names }) => {
    const broken = { path: "/home/user/.kube/config", error: "/home/user/.kube/config: bad <b>at line 2, column 3</b>" };
    const s = getAppState();
    s.setDiscovery({ contexts: [], wslProbeStarted: false, servedFromCache: false, unreadableFiles: [broken] });
    s.setKubernetesContextNames(names);
    const opened: unknown[] = [];
    render(<ContextSidebar openKubeconfigEditor={(source) => opened.push(source)} />);
    const row = screen.getByTestId("unreadable-kubeconfig");
    expect(row).toHaveTextContent("at line 2, column 3");
    expect(row.querySelector("b")).toBeNull();
    expect(screen.queryByText("No contexts discovered")).toBeNull();
    fireEvent.click(screen.getByTestId("unreadable-kubeconfig-open"));
    expect(opened).toEqual([{ type: "native", path: broken.path }]);
    // a cached answer keeps the files the last scan could not read
    s.setDiscovery({ contexts: [], wslProbeStarted: false, servedFromCache: true, unreadableFiles: [] });
    expect(getAppState().unreadableKubeconfigs).toEqual([broken]);
  });

  it("draws hostile paths, names and errors with their controls written out, and a huge error cut", () => {
    const path = "/home/user/\u202Elmay.exe\u001b]0;x\u0007/config";
    const broken = { path, error: 'duplicate key "\u009b31m' + "k".repeat(2_000_000) + '"' };
    const s = getAppState();
    s.setDiscovery({
      contexts: [discoveredContext("evil\u202Eved", { source: { type: "native", path } })],
      wslProbeStarted: false,
      servedFromCache: false,
      unreadableFiles: [broken],
    });
    s.setKubernetesContextNames(["dev"]);
    render(<ContextSidebar />);
    const row = screen.getByTestId("unreadable-kubeconfig");
    const error = row.querySelector(".context-unreadable-error")!;
    expect(error.textContent!.startsWith('duplicate key "\\x9b31mkkk')).toBe(true);
    expect(error.textContent!.length).toBe(maxErrorTextLength + 1);
    expect(error.textContent!.endsWith("k…")).toBe(true);
    const shownPath = "/home/user/\\u202elmay.exe\\x1b]0;x\\x07/config";
    expect(row.querySelector(".context-unreadable-path")).toHaveTextContent(shownPath);
    expect(screen.getByTestId("context-group-label")).toHaveTextContent(shownPath);
    expect(screen.getByTestId("context-row-evil\u202Eved")).toHaveTextContent("evil\\u202eved");
    // nothing drawn holds a control or an override, tooltip texts included
    const tips = [...document.querySelectorAll("[data-full-text]")].map((el) => el.getAttribute("data-full-text"));
    const drawn = [document.body.textContent, ...tips].join("\n");
    // eslint-disable-next-line no-control-regex -- finding controls is the point
    expect(drawn).not.toMatch(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/);
  });
});

describe("namespace sidebar", () => {
  beforeEach(() => {
    new MockBridge({ kubernetes_wrapper_set_current_namespace: () => Promise.reject("No current context") }).install();
    getAppState().setIsDiscovering(false);
    getAppState().setForceNamespaceLoader(false);
    getAppState().setReFetchKubernetesNamespaces(false);
    getAppState().setKubernetesContextNames(["dev"]);
  });

  it("a lost connection gives the connection check's cause beside the pane's own text", () => {
    getAppState().setActiveDiscoveredContext(discoveredContext("dev", { clusterServer: "https://10.0.0.5:6443" }));
    getAppState().setConnectionError("Can't reach the Kubernetes API server at 10.0.0.5:6443: connection refused.");
    getAppState().setConnectionStatus("disconnected");
    getAppState().setKubernetesNamespacesFetchError({ message: clusterUnreachableMessage });
    render(<NamespaceSidebar />);
    const lines = [...screen.getByTestId("sidebar-error-cause").children].map((c) => c.textContent);
    expect(lines).toEqual(["Nothing accepts connections at 10.0.0.5:6443: the connection was refused.", clusterUnreachableMessage]);
    act(() => getAppState().setKubernetesNamespacesFetchError({ message: "namespaces is forbidden" }));
    expect(screen.getByTestId("sidebar-error-cause").textContent).toBe("namespaces is forbidden");
  });

  it("lists the namespaces with the current one marked; a failed switch shows above the list", async () => {
    appStore.setState({ sidebarNamespaces: ["default", "team-a"], sidebarCurrentNamespace: "team-a", sidebarNamespacesLoaded: true });
    render(<NamespaceSidebar />);
    const list = screen.getByTestId("namespace-list");
    expect(within(list).getByTestId("namespace-row-team-a")).toHaveAttribute("aria-current", "true");
    fireEvent.click(screen.getByTestId("namespace-row-default"));
    expect(await screen.findByText("Error changing namespace")).toBeInTheDocument();
    expect(getAppState().ignoreNextKubeconfigNamespaceChange).toBe(true);
  });

  it.each([
    { where: "with room on the right", right: 300, left: 300 },
    { where: "at the window's right edge", right: 1020, left: 900 - 200 },
  ])("a name's tooltip sits beside it, $where, and within the window's height", ({ right, left }) => {
    vi.useFakeTimers();
    const rect = (x: number, y: number, width: number, height: number) =>
      ({ left: x, top: y, right: x + width, bottom: y + height, width, height }) as DOMRect;
    const boxOf = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "tooltip" ? rect(0, 0, 200, 40) : rect(right - 120, 750, 120, 20);
    });
    try {
      appStore.setState({ sidebarNamespaces: ["default"], sidebarCurrentNamespace: null, sidebarNamespacesLoaded: true });
      render(<NamespaceSidebar />);
      fireEvent.pointerMove(screen.getByTestId("namespace-row-default").querySelector("[data-full-text]")!, { pointerType: "mouse" });
      act(() => vi.advanceTimersByTime(tooltipDelayMs));
      const tip = screen.getByRole("tooltip");
      expect([tip.style.left, tip.style.top, tip.style.visibility]).toEqual([`${left}px`, `${window.innerHeight - 40}px`, "visible"]);
    } finally {
      boxOf.mockRestore();
      vi.useRealTimers();
    }
  });

  it("draws only the rows in sight of thousands; Enter on a drawn row switches", () => {
    const names = Array.from({ length: 5000 }, (_, i) => `ns-${String(i).padStart(4, "0")}`);
    appStore.setState({ sidebarNamespaces: names, sidebarCurrentNamespace: "ns-4999", sidebarNamespacesLoaded: true });
    render(<NamespaceSidebar />);
    const drawn = screen.getAllByTestId(/^namespace-row-/);
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    expect(drawn[0]).toHaveAttribute("data-testid", "namespace-row-ns-0000");
    fireEvent.change(screen.getByTestId("namespace-filter"), { target: { value: "499" } });
    expect(screen.getAllByTestId(/^namespace-row-/).map((r) => r.dataset.testid)).toEqual(
      ["0499", "1499", "2499", "3499", "4499", "4990", "4991", "4992", "4993", "4994", "4995", "4996", "4997", "4998", "4999"].map(
        (n) => `namespace-row-ns-${n}`,
      ),
    );
    expect(screen.getByTestId("namespace-row-ns-4999")).toHaveAttribute("aria-current", "true");
    fireEvent.keyDown(screen.getByTestId("namespace-row-ns-0499"), { key: "Enter" });
    expect(getAppState().ignoreNextKubeconfigNamespaceChange).toBe(true);
  });

  it.each([
    { name: "not loaded", setup: () => undefined, shows: "progressbar" },
    { name: "held by a switch", setup: () => getAppState().setForceNamespaceLoader(true), shows: "progressbar", loaded: true },
    {
      name: "failed",
      setup: () => getAppState().setKubernetesNamespacesFetchError({ message: "x" }),
      shows: "Error fetching namespaces",
      loaded: true,
    },
  ])("state: $name", ({ setup, shows, loaded }) => {
    appStore.setState({ sidebarNamespacesLoaded: !!loaded });
    setup();
    render(<NamespaceSidebar />);
    if (shows === "progressbar") expect(screen.getByRole("progressbar")).toBeInTheDocument();
    else expect(screen.getByText(shows)).toBeInTheDocument();
  });
});
