import { describe, expect, it } from "vitest";
import { getAppState } from "../../store/appStore";
import { MockBridge, type MockHandlers } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import { render } from "@testing-library/react";
import { SidebarObservers } from "./SidebarObservers";
import { followKubeconfigChange, loadFailurePointer } from "./sessionBootstrap";

const broken = {
  code: "kubeconfigInvalid",
  message: "Could not load kubeconfig '/home/u/.kube/config': end of sequence flow not found at line 4, column 1",
};
const remembered = `${broken.message}. Fix the file, or pick a context from another kubeconfig.`;

function backend(handlers: MockHandlers): MockBridge {
  return new MockBridge({
    kubernetes_wrapper_get_current_context_name: () => "dev",
    kubernetes_wrapper_init: () => null,
    get_active_discovered_context: () => discoveredContext("dev"),
    ...handlers,
  }).install();
}

const notGone = () => false;

describe("after a kubeconfig changed on disk", () => {
  it("asks for the lists again and re-checks the connection, clearing an earlier load alert", async () => {
    backend({});
    getAppState().setAlert({ status: "error", message: broken.message });
    const recheck = getAppState().recheckConnectionId;
    await followKubeconfigChange(notGone);
    const s = getAppState();
    expect(s.alert).toBeNull();
    expect(s.reFetchKubernetesContexts).toBe(true);
    expect(s.recheckConnectionId).toBe(recheck + 1);
  });

  it("keeps an alert that is not the load failure", async () => {
    backend({});
    getAppState().setAlert({ status: "warning", message: "No current context found, please set current context." });
    await followKubeconfigChange(notGone);
    expect(getAppState().alert?.status).toBe("warning");
  });

  it("shows a broken active file at once and clears what it listed", async () => {
    backend({ kubernetes_wrapper_get_current_context_name: () => Promise.reject(broken) });
    const s = getAppState();
    s.setKubernetesContextNames(["dev", "prod"]);
    s.setKubernetesCurrentContextName("dev");
    s.setConnectionStatus("connected");
    await followKubeconfigChange(notGone);
    const after = getAppState();
    expect(after.alert).toEqual({ status: "error", message: broken.message });
    expect(after.kubernetesContextNames).toEqual({ message: broken.message });
    expect(after.kubernetesCurrentContextName).toBe("");
    expect(after.kubernetesNamespacesFetchError).toEqual({ message: broken.message });
    expect(after.connectionStatus).toBe("disconnected");
    expect(after.reFetchKubernetesContexts).toBe(false);
  });

  it.each([
    { label: "never loaded", message: "Not initialized. Call kube_init first" },
    { label: "failed to load at start", message: remembered },
  ])("starts a session that $label once its file reads", async ({ message }) => {
    let initCalls = 0;
    backend({
      kubernetes_wrapper_get_current_context_name: () => Promise.reject(message),
      kubernetes_wrapper_init: () => {
        initCalls += 1;
        return null;
      },
    });
    getAppState().setAlert({ status: "error", message: broken.message });
    await followKubeconfigChange(notGone);
    expect(initCalls).toBe(1);
    const s = getAppState();
    expect(s.alert).toBeNull();
    expect(s.activeDiscoveredContext?.name).toBe("dev");
    expect(s.reFetchKubernetesContexts).toBe(true);
  });

  it("leaves a session that still does not load on its alert", async () => {
    backend({
      kubernetes_wrapper_get_current_context_name: () => Promise.reject(remembered),
      kubernetes_wrapper_init: () => Promise.reject(broken),
    });
    await followKubeconfigChange(notGone);
    expect(getAppState().alert).toEqual({ status: "error", message: broken.message });
    expect(getAppState().reFetchKubernetesContexts).toBe(false);
  });

  it("does nothing for other failures", async () => {
    let initCalls = 0;
    backend({
      kubernetes_wrapper_get_current_context_name: () => Promise.reject("Kubernetes cluster is unreachable"),
      kubernetes_wrapper_init: () => {
        initCalls += 1;
        return null;
      },
    });
    await followKubeconfigChange(notGone);
    expect(initCalls).toBe(0);
    expect(getAppState().alert).toBeNull();
  });
});

describe("a kubeconfig that could not be loaded, seen from the other views", () => {
  const listed = [{ path: "/home/u/.kube/config", error: "end of sequence flow not found at line 4, column 1" }];
  const pointer = "Could not load kubeconfig '/home/u/.kube/config'. Its entry in the contexts list shows why and opens it in the editor.";

  it.each([
    { what: "the listed file", message: broken.message, unreadable: listed, want: pointer },
    { what: "a file the list does not show", message: broken.message, unreadable: [{ path: "/other", error: "x" }], want: null },
    {
      what: "a file whose path only begins the same",
      message: broken.message,
      unreadable: [{ path: "/home/u/.kube/con", error: "x" }],
      want: null,
    },
    { what: "another failure", message: "namespaces is forbidden", unreadable: listed, want: null },
    { what: "the pointer itself", message: pointer, unreadable: listed, want: null },
  ])("$what", ({ message, unreadable, want }) => expect(loadFailurePointer(message, unreadable)).toBe(want));

  it("the load alert points at the entry once the list shows the file", () => {
    const stop = render(<SidebarObservers />);
    getAppState().setAlert({ status: "error", message: broken.message });
    expect(getAppState().alert?.message).toBe(broken.message);
    getAppState().setDiscovery({ contexts: [], wslProbeStarted: false, servedFromCache: false, unreadableFiles: listed });
    expect(getAppState().alert).toMatchObject({ status: "error", message: pointer });
    stop.unmount();
  });
});
