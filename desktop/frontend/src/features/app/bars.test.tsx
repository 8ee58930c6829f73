import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { maxErrorTextLength } from "../../shared/outsideText";
import { getAppState } from "../../store/appStore";
import { AlertBanner } from "./AlertBanner";
import { StatusBar } from "./StatusBar";
afterEach(() => vi.useRealTimers());

describe("alert banner", () => {
  it("an info alert goes after 5 s, but not while the pointer rests on it", () => {
    vi.useFakeTimers();
    render(<AlertBanner />);
    act(() => getAppState().setAlert({ status: "info", message: "Saved" }));
    fireEvent.pointerEnter(screen.getByTestId("alert-banner"));
    act(() => vi.advanceTimersByTime(6000));
    expect(screen.getByTestId("alert-banner")).toBeInTheDocument();
    fireEvent.pointerLeave(screen.getByTestId("alert-banner"));
    act(() => vi.advanceTimersByTime(4900));
    expect(getAppState().alert).not.toBeNull();
    act(() => vi.advanceTimersByTime(200));
    expect(getAppState().alert).toBeNull();
  });

  it.each([
    { alert: { status: "error" as const, message: "Failed to start shell" } },
    { alert: { status: "warning" as const, message: "Lasting", infinite: true } },
  ])("a $alert.status alert stays until dismissed", ({ alert }) => {
    vi.useFakeTimers();
    render(<AlertBanner />);
    act(() => getAppState().setAlert(alert));
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByTestId("alert-banner")).toHaveTextContent(alert.message);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss alert" }));
    expect(getAppState().alert).toBeNull();
  });

  it("an alert that quotes outside text shows its controls written out, and a huge one cut", () => {
    render(<AlertBanner />);
    const path = "/k/\u001b]0;x\u0007\u202Elmay";
    act(() => getAppState().setAlert({ status: "error", message: `Could not load kubeconfig '${path}': ${"k".repeat(100_000)}` }));
    const shown = screen.getByTestId("alert-banner").querySelector(".alert-message")!.textContent!;
    expect(shown.startsWith("Could not load kubeconfig '/k/\\x1b]0;x\\x07\\u202elmay': kkk")).toBe(true);
    expect(shown.length).toBe(maxErrorTextLength + 1);
  });

  it("a clickable alert runs its action and goes", () => {
    const onClick = vi.fn();
    render(<AlertBanner />);
    act(() => getAppState().setAlert({ status: "info", message: "Update ready", onClick }));
    fireEvent.click(screen.getByTestId("alert-banner"));
    expect(onClick).toHaveBeenCalledOnce();
    expect(getAppState().alert).toBeNull();
  });
});

describe("status bar", () => {
  it("stays empty while discovering, then shows the context, and a context change clears the namespace", () => {
    render(<StatusBar />);
    expect(screen.queryByTestId("statusbar-context")).toBeNull();
    act(() => {
      getAppState().setIsDiscovering(false);
      getAppState().setKubernetesCurrentContextName("prod");
      getAppState().setKubernetesCurrentNamespaceName("web");
    });
    expect(screen.getByTestId("statusbar-context")).toHaveTextContent("prod");
    expect(screen.getByTestId("connection-unknown")).toBeInTheDocument();
    act(() => getAppState().setKubernetesCurrentContextName("staging"));
    expect(getAppState().kubernetesCurrentNamespaceName).toBeNull();
    act(() => getAppState().setKubernetesCurrentContextName(""));
    expect(screen.getByTestId("statusbar-context")).toHaveTextContent("No context selected");
  });
});
