import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { appStore } from "../../store/appStore";
import { ContextProxyEditor } from "./ContextProxyEditor";
import type { KubernetesContextSettings } from "../../ipc/settingsWire";

const source = { type: "native" as const, path: "/home/u/.kube/config" };
let bridge: MockBridge;
let last: KubernetesContextSettings | null = null;

function Harness({ proxyUrl, initial }: { proxyUrl: string; initial: KubernetesContextSettings | null }) {
  const [settings, setSettings] = useState(initial);
  return (
    <ContextProxyEditor
      contextName="dev"
      source={source}
      cluster={{ name: "c", server: "https://api", proxyUrl }}
      settings={settings}
      onChange={(s) => {
        last = s;
        setSettings(s);
      }}
    />
  );
}

beforeEach(() => {
  last = null;
  bridge = new MockBridge({
    kubernetes_wrapper_check_connectivity: () => true,
    get_http_header_proxy_last_error: () => null,
    begin_context_transaction: () => null,
    configure_context_proxy: () => ({ kind: "httpHeaders", status: "settled", message: null }),
  }).install();
});

const withHeaders = (origin?: string): KubernetesContextSettings => ({
  contextName: "dev",
  source,
  kubernetesContextSocksProxySettings: { socksProxyUrl: "", socksProxyUsername: "" },
  kubernetesContextHttpProxySettings: {
    proxyHeaders: [{ id: "h1", name: "X-Team", value: "blue", isSecret: false }],
    ...(origin ? { upstreamProxyOrigin: origin } : {}),
  },
});

describe("per-context proxy editor", () => {
  it("offers no headers for an https proxy and checks with the plain probe", async () => {
    render(<Harness proxyUrl="https://proxy.corp:8443" initial={null} />);
    expect(screen.getByText("Custom CONNECT headers are only supported for http:// proxy URLs.")).toBeInTheDocument();
    expect(screen.queryByTestId("proxy-header-add")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Check Connectivity" }));
    expect(await screen.findByText("Connectivity check successful")).toBeInTheDocument();
    expect(bridge.callsOf("configure_context_proxy")).toEqual([]);
  });

  it("holds headers saved for another proxy until the user confirms the current one", () => {
    render(<Harness proxyUrl="http://proxy.corp:3128" initial={withHeaders("http://old.corp:3128")} />);
    expect(screen.getByTestId("proxy-headers-unpinned")).toHaveTextContent(
      "These headers were saved for http://old.corp:3128. Quelmar will not send them to http://proxy.corp:3128 until you confirm.",
    );
    fireEvent.click(screen.getByTestId("proxy-headers-confirm-upstream"));
    expect(last?.kubernetesContextHttpProxySettings?.upstreamProxyOrigin).toBe("http://proxy.corp:3128");
    expect(screen.getByText("Headers are sent only to http://proxy.corp:3128.")).toBeInTheDocument();
  });

  it("adds new headers as secret ones", () => {
    render(<Harness proxyUrl="http://proxy.corp:3128" initial={withHeaders("http://proxy.corp:3128")} />);
    fireEvent.click(screen.getByTestId("proxy-header-add"));
    expect(last?.kubernetesContextHttpProxySettings?.proxyHeaders[1]).toMatchObject({ name: "", value: "", isSecret: true });
    expect(screen.getByLabelText("value for header (unnamed)")).toHaveAttribute("type", "password");
  });

  it("stops a check whose header could break its line, before any call", async () => {
    // a value with a line break can only come from a settings file edited by hand
    const bad = withHeaders("http://proxy.corp:3128");
    bad.kubernetesContextHttpProxySettings!.proxyHeaders[0].value = "a\r\nHost: evil";
    render(<Harness proxyUrl="http://proxy.corp:3128" initial={bad} />);
    expect(screen.getByText("Values cannot contain line breaks or control characters.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Check Connectivity" }));
    expect(await screen.findByText(/Connectivity check failed: Values cannot contain/)).toBeInTheDocument();
    expect(bridge.callsOf("configure_context_proxy")).toEqual([]);
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toEqual([]);
  });

  it("shows an edited tunnel's errors at once, and a saved one's only on a check", () => {
    const { unmount } = render(<Harness proxyUrl="socks5://localhost:1080" initial={null} />);
    fireEvent.click(screen.getByTestId("socks-use-ssh-tunnel"));
    expect(screen.getByText("SSH Host is required.")).toBeInTheDocument();
    unmount();
    const saved = {
      ...withHeaders(),
      kubernetesContextSocksProxySettings: { useSshTunnel: true, socksProxyUrl: "", socksProxyUsername: "" },
    };
    appStore.setState({ savableKubernetesContextsSettings: [saved] });
    render(<Harness proxyUrl="socks5://localhost:1080" initial={saved} />);
    expect(screen.queryByText("SSH Host is required.")).toBeNull();
    fireEvent.click(screen.getByTestId("socks-check-connectivity"));
    expect(screen.getByText("SSH Host is required.")).toBeInTheDocument();
  });

  it("shows the SSH fields' errors on a check and sends nothing while they stand", async () => {
    render(<Harness proxyUrl="socks5://localhost:1080" initial={null} />);
    fireEvent.click(screen.getByTestId("socks-use-ssh-tunnel"));
    fireEvent.change(screen.getByTestId("socks-host"), { target: { value: "ops@bastion" } });
    fireEvent.change(screen.getByTestId("socks-port"), { target: { value: "0" } });
    expect(last?.kubernetesContextSocksProxySettings.socksProxyPort).toBe(22);
    fireEvent.click(screen.getByTestId("socks-check-connectivity"));
    expect(screen.getByText("Enter only the SSH host. Put the user in the SSH Username field.")).toBeInTheDocument();
    expect(screen.getAllByText("Proxy Password or Private Key Path is required.")).toHaveLength(2);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([]);
    // with the tunnel off the check applies the kubeconfig's own SOCKS proxy and probes
    fireEvent.click(screen.getByTestId("socks-use-ssh-tunnel"));
    fireEvent.click(screen.getByTestId("socks-check-connectivity"));
    await waitFor(() => expect(screen.getByTestId("socks-check-success")).toBeInTheDocument());
    expect(bridge.callsOf("configure_context_proxy")[0].proxyPlan).toEqual({ mode: "directSocks" });
  });
});
