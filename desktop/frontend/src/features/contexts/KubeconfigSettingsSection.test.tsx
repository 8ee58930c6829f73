import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import type { HiddenKubernetesContext } from "../../ipc/settingsWire";
import { execCredentialQueue } from "../trust/execCredentialTrust";
import { KubeconfigSettingsSection, type KubeconfigSettingsSectionProps } from "./KubeconfigSettingsSection";

const second = { type: "native" as const, path: "/work/second.kubeconfig" };
const longServer = `https://${"a".repeat(60)}.example.test:6443`;
const preview = [
  discoveredContext("dev"),
  discoveredContext("Docker-Desktop"),
  discoveredContext("prod", { source: second, clusterServer: longServer, authType: { type: "execBased", command: "aws" } }),
];

let bridge: MockBridge;
let props: KubeconfigSettingsSectionProps;

function show(overrides: Partial<KubeconfigSettingsSectionProps> = {}) {
  let hidden: HiddenKubernetesContext[] = [{ contextName: "dev", source: preview[0].source }];
  let paths = ["/work/second.kubeconfig"];
  props = {
    hiddenKubernetesContexts: hidden,
    setHiddenKubernetesContexts: vi.fn((v) => (hidden = v)),
    customKubeconfigPaths: paths,
    setCustomKubeconfigPaths: vi.fn((v) => (paths = v)),
    savableKubernetesContextsSettings: [],
    setSavableKubernetesContextsSettings: vi.fn(),
    modifyKubeconfigFiles: false,
    setModifyKubeconfigFiles: vi.fn(),
    openKubeconfigEditor: vi.fn(),
    ...overrides,
  };
  return render(<KubeconfigSettingsSection {...props} />);
}

beforeEach(() => {
  bridge = new MockBridge({
    discover_kubeconfigs_preview: () => preview,
    discover_kubeconfigs: () => ({ contexts: preview, wslProbeStarted: false, servedFromCache: false }),
    inspect_exec_credential: (a) =>
      a.contextName === "prod"
        ? { requiresConfirmation: true, credential: { fingerprint: "f", contextName: "prod" } }
        : { requiresConfirmation: false, credential: null },
    test_kubeconfig_connection: () => "v1.31.2",
  }).install();
  getAppState().setIsDiscovering(false);
  getAppState().setDiscoveredContexts(preview);
  getAppState().setActiveDiscoveredContext(preview[0]);
});

describe("kubeconfig settings section", () => {
  it("lists the previewed files without Docker Desktop, hidden contexts with their switch off", async () => {
    show();
    await screen.findByTestId("kc-row-prod");
    expect(bridge.callsOf("discover_kubeconfigs_preview")).toEqual([{ customPaths: ["/work/second.kubeconfig"] }]);
    expect(screen.queryByText("Docker-Desktop")).toBeNull();
    expect(screen.getByLabelText("Show context dev in sidebar")).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText(`${longServer.slice(0, 47)}...`)).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("Show context dev in sidebar"));
    expect(props.setHiddenKubernetesContexts).toHaveBeenLastCalledWith([]);
    fireEvent.click(screen.getByLabelText("Show context prod in sidebar"));
    expect(props.setHiddenKubernetesContexts).toHaveBeenLastCalledWith([
      { contextName: "dev", source: preview[0].source },
      { contextName: "prod", source: second },
    ]);
  });

  it("tests connections: a version, or 'failed' with its cause in the row; a declined plugin cancels the test", async () => {
    show();
    const [devTest, prodTest] = await screen.findAllByRole("button", { name: "Test" });
    fireEvent.click(devTest);
    expect(await screen.findByText("v1.31.2")).toBeInTheDocument();
    fireEvent.click(prodTest);
    await waitFor(() => expect(execCredentialQueue.current?.contextName).toBe("prod"));
    act(() => execCredentialQueue.resolve(false));
    expect(await screen.findByText("failed")).toBeInTheDocument();
    expect(screen.getByTestId("kc-test-cause")).toHaveTextContent("Connection test cancelled.");
    expect(bridge.callsOf("test_kubeconfig_connection")).toEqual([{ source: preview[0].source, contextName: "dev" }]);

    const raw = "Can't reach the Kubernetes API server at 10.0.0.5:6443: connection refused. Check that the cluster is running.";
    bridge.fail("test_kubeconfig_connection", raw);
    fireEvent.click(devTest);
    await waitFor(() => expect(screen.getAllByTestId("kc-test-cause")).toHaveLength(2));
    expect(screen.getAllByTestId("kc-test-cause")[0]).toHaveTextContent(
      "Nothing accepts connections at dev.example.test:6443: the connection was refused.",
    );
    expect(screen.queryByText(raw)).toBeNull();
  });

  it("the active context offers Reconnect; another one switches; files and paths open the editor or go", async () => {
    show();
    await screen.findByTestId("kc-row-prod");
    expect(screen.getByRole("button", { name: "Active" })).toBeDisabled();
    const before = getAppState().proxySetupRequestId;
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    expect(getAppState().proxySetupRequestId).toBe(before + 1);
    fireEvent.click(screen.getByRole("button", { name: "Set active" }));
    expect(getAppState().activeDiscoveredContext?.name).toBe("prod");
    fireEvent.click(screen.getByLabelText("Edit kubeconfig /work/second.kubeconfig", { selector: "[data-testid=kubeconfig-edit-file]" }));
    expect(props.openKubeconfigEditor).toHaveBeenCalledWith(second);
    fireEvent.click(screen.getByLabelText("Remove custom path"));
    expect(props.setCustomKubeconfigPaths).toHaveBeenCalledWith([]);
  });

  it("Discover re-scans fully and reads the preview again", async () => {
    show();
    await screen.findByTestId("kc-row-prod");
    fireEvent.click(screen.getByRole("button", { name: "Discover" }));
    expect(screen.getByRole("button", { name: "Discovering..." })).toBeDisabled();
    await screen.findByRole("button", { name: "Discover" });
    expect(bridge.callsOf("discover_kubeconfigs")).toEqual([{ wslMode: "fullRescan" }]);
    expect(bridge.callsOf("discover_kubeconfigs_preview")).toHaveLength(2);
  });

  it("opened on a context: hidden until its row is scrolled in place, with its proxy editor open", async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    const renderProxyEditor = vi.fn(() => <div data-testid="proxy-editor" />);
    show({ initialExpandedContextKey: "prod|native|/work/second.kubeconfig", renderProxyEditor });
    expect(screen.getByTestId("settings-kubeconfig")).toHaveStyle({ visibility: "hidden" });
    await screen.findByTestId("proxy-editor");
    await waitFor(() => expect(screen.getByTestId("settings-kubeconfig")).not.toHaveStyle({ visibility: "hidden" }));
    expect(scrolled).toHaveBeenCalledWith({ block: "start" });
    expect(renderProxyEditor).toHaveBeenLastCalledWith(
      expect.objectContaining({
        contextName: "prod",
        cluster: { name: "prod-cluster", server: longServer, proxyUrl: null },
        settings: expect.objectContaining({
          kubernetesContextSocksProxySettings: expect.objectContaining({ useSshTunnel: false, socksProxyPort: 22 }),
        }),
      }),
    );
  });
});
