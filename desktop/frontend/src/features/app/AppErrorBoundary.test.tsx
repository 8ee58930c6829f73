import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { healthyBackend } from "../../testing/scenarios";
import { AppErrorBoundary, errorReport } from "./AppErrorBoundary";

function Broken(): never {
  throw new Error("render exploded");
}

describe("AppErrorBoundary", () => {
  it("replaces a page that fails to draw with the error report", async () => {
    new MockBridge(healthyBackend()).install();
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <AppErrorBoundary>
        <Broken />
      </AppErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong")).toBeInTheDocument();
    expect(screen.getByText("render exploded")).toBeInTheDocument();
    expect(screen.getByText("Stack Trace")).toBeInTheDocument();
    expect(screen.getByText("Component Stack")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Reload Application" })).toBeInTheDocument();
    expect(await screen.findByTestId("menu-file")).toBeInTheDocument();
  });

  it.each([
    {
      args: ["boom", "at f (a.js:1)", "in AppRoot"] as [string | null, string | null, string | null],
      want: "=== Quelmar Error Report ===\n\nError: boom\n\nStack Trace:\nat f (a.js:1)\n\nComponent Stack:\nin AppRoot",
    },
    {
      args: [null, null, null] as [string | null, string | null, string | null],
      want: "=== Quelmar Error Report ===\n\nError: Unknown error\n\nStack Trace:\nNo stack trace available\n\nComponent Stack:\nNo component stack available",
    },
  ])("copies the report lines: $args.0", ({ args, want }) => {
    expect(errorReport(...args)).toBe(want);
  });
});
