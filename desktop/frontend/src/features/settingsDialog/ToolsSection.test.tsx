import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import type { ToolsStatus } from "../../ipc/terminalWire";
import { ToolsSection } from "./ToolsSection";
import { SettingRow } from "./settingRows";

const absent = {
  available: false,
  version: null,
  absentReason: "This build ships no kubectl: /opt/quelmar/tools/kubectl does not exist.",
};
const included = { available: true, version: "v1.37.4", absentReason: null };
let status: ToolsStatus;

beforeEach(() => {
  new MockBridge({ tools_status: () => status }).install();
});

async function shown(useBundledKubectl = true) {
  render(<ToolsSection useBundledKubectl={useBundledKubectl} />);
  await screen.findByTestId("tools-bundled-kubectl-status");
}

describe("Tools section", () => {
  it("names the PATH kubectl with its version, why there is no built-in copy, and disables the switch", async () => {
    status = {
      bundledKubectl: absent,
      wslKubectl: null,
      pathKubectl: { path: "/usr/local/bin/kubectl", version: "Client Version: v1.31.2\nKustomize Version: v5.4.2", versionProblem: null },
    };
    await shown();
    expect(screen.getByTestId("tools-path-kubectl-status")).toHaveTextContent("New terminals run this kubectl:");
    expect(screen.getByTestId("tools-path-kubectl-path")).toHaveTextContent("/usr/local/bin/kubectl");
    expect(screen.getByTestId("tools-path-kubectl-version").textContent).toBe("Client Version: v1.31.2\nKustomize Version: v5.4.2");
    expect(screen.getByTestId("tools-bundled-kubectl-status")).toHaveTextContent("Not included in this build.");
    expect(screen.getByTestId("tools-bundled-kubectl-reason")).toHaveTextContent(absent.absentReason);
    expect(screen.queryByTestId("tools-kubectl-license")).toBeNull();
    expect(screen.getByTestId("tools-use-bundled-kubectl")).toBeDisabled();
    expect(screen.getByTestId("tools-use-bundled-kubectl-disabled-reason")).toHaveTextContent("This build has no built-in kubectl");
  });

  it.each([
    [included, true, "No kubectl is on the PATH; new terminals run the built-in kubectl."],
    [included, false, "is off in the Terminal settings, so new terminals have none."],
    [absent, true, "No kubectl is on the PATH, so new terminals have none. Install kubectl to use it in terminals."],
  ])("without a PATH kubectl says what a terminal runs (%#)", async (bundled, use, text) => {
    status = { bundledKubectl: bundled, wslKubectl: null, pathKubectl: null };
    await shown(use);
    expect(screen.getByTestId("tools-path-kubectl-status")).toHaveTextContent(text);
    expect(screen.queryByTestId("tools-path-kubectl-path")).toBeNull();
    expect(screen.queryByTestId("tools-kubectl-license") !== null).toBe(bundled.available);
  });

  it("shows a hostile version text as text and says why a version is missing", async () => {
    status = {
      bundledKubectl: included,
      wslKubectl: null,
      pathKubectl: {
        path: "/tmp/<b>x</b>/kubectl",
        version: "<img src=x onerror=alert(1)>\\x1B[31m",
        versionProblem: "It ended with status 3.",
      },
    };
    await shown();
    expect(screen.getByTestId("tools-path-kubectl-version").textContent).toBe("<img src=x onerror=alert(1)>\\x1B[31m");
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByTestId("tools-path-kubectl-path").textContent).toBe("/tmp/<b>x</b>/kubectl");
    expect(screen.getByTestId("tools-path-kubectl-problem")).toHaveTextContent("kubectl version --client: It ended with status 3.");
  });

  it("an older answer without the new keys still shows the built-in block", async () => {
    status = { bundledKubectl: { available: true, version: null }, wslKubectl: null };
    await shown();
    expect(screen.getByTestId("tools-bundled-kubectl-status")).toHaveTextContent("Included in this build.");
    await waitFor(() => expect(screen.getByTestId("tools-path-kubectl-status")).toHaveTextContent("built-in kubectl"));
  });
});

describe("SettingRow", () => {
  it("with a reason cannot be switched and says why", () => {
    let changed = 0;
    render(<SettingRow testId="row" label="L" description="D" checked onChange={() => changed++} disabledReason="Cannot act here." />);
    fireEvent.click(screen.getByTestId("row"));
    expect(changed).toBe(0);
    expect(screen.getByTestId("row")).toHaveAttribute("data-state", "checked");
    expect(screen.getByTestId("row-disabled-reason")).toHaveTextContent("Cannot act here.");
  });
});
