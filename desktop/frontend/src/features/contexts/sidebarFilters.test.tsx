import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import { ContextSidebar } from "./ContextSidebar";
import { NamespaceSidebar } from "./NamespaceSidebar";

const second = { type: "native" as const, path: "/work/second.kubeconfig" };

describe("sidebar filter keys", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = new MockBridge({
      "plugin:path|resolve_directory": () => "/home/user",
      inspect_exec_credential: () => new Promise(() => undefined),
      kubernetes_wrapper_set_current_namespace: () => new Promise(() => undefined),
    }).install();
    const s = getAppState();
    s.setIsDiscovering(false);
    s.setForceNamespaceLoader(false);
    s.setReFetchKubernetesNamespaces(false);
    s.setKubernetesContextNames(["dev", "prod", "prod-eu"]);
    s.setDiscoveredContexts([
      discoveredContext("dev", { source: second }),
      discoveredContext("prod", { source: second }),
      discoveredContext("prod-eu", { source: second }),
    ]);
    s.setActiveDiscoveredContext(discoveredContext("dev", { source: second }));
    appStore.setState({
      sidebarNamespaces: ["default", "team-a", "team-b"],
      sidebarCurrentNamespace: "default",
      sidebarNamespacesLoaded: true,
    });
  });

  const type = (testId: string, value: string) => {
    const box = screen.getByTestId(testId) as HTMLInputElement;
    box.focus();
    fireEvent.change(box, { target: { value } });
    return box;
  };

  it.each([
    { typed: "EU", switched: ["prod-eu"] },
    { typed: "prod", switched: [] },
    { typed: "dev", switched: [] },
  ])("context filter: Enter on $typed switches only to a single match that is not active", ({ typed, switched }) => {
    render(<ContextSidebar />);
    fireEvent.keyDown(type("context-filter", typed), { key: "Enter" });
    expect(bridge.callsOf("inspect_exec_credential").map((c) => (c as { contextName: string }).contextName)).toEqual(switched);
  });

  it("context filter: Down moves into the list, Escape clears the filter", () => {
    render(<ContextSidebar />);
    const box = type("context-filter", "prod");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByTestId("context-row-prod"));
    box.focus();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.value).toBe("");
    expect(screen.getAllByTestId(/^context-row-/)).toHaveLength(3);
  });

  it.each([
    { typed: "B", switched: true },
    { typed: "team", switched: false },
  ])("namespace filter: Enter on $typed switches only to a single match", ({ typed, switched }) => {
    render(<NamespaceSidebar />);
    fireEvent.keyDown(type("namespace-filter", typed), { key: "Enter" });
    expect(bridge.callsOf("kubernetes_wrapper_set_current_namespace")).toEqual(switched ? [{ namespaceName: "team-b" }] : []);
  });

  it.each([
    { typed: " TEAM ", before: ["team-a", "team-b"], after: ["team-c"] },
    { typed: "", before: ["default", "team-a", "team-b"], after: ["team-c", "alpha"] },
  ])("namespace filter '$typed' follows a list that is replaced while it is typed", ({ typed, before, after }) => {
    render(<NamespaceSidebar />);
    type("namespace-filter", typed);
    const rows = () => screen.queryAllByTestId(/^namespace-row-/).map((r) => r.textContent);
    expect(rows()).toEqual(before);
    act(() => appStore.setState({ sidebarNamespaces: ["team-c", "alpha"] }));
    expect(rows()).toEqual(after);
  });

  it("namespace filter: Down moves into the list, Escape clears the filter", () => {
    render(<NamespaceSidebar />);
    const box = type("namespace-filter", "team");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByTestId("namespace-row-team-a"));
    box.focus();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.value).toBe("");
    expect(screen.getAllByTestId(/^namespace-row-/)).toHaveLength(3);
  });
});
