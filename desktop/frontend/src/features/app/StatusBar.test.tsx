import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { getAppState } from "../../store/appStore";
import { discoveredContext } from "../../testing/scenarios";
import { resetAppStore } from "../../testing/store";
import { StatusBar, connectionDotText } from "./StatusBar";

const server = "https://10.1.2.3:6443";

describe("the connection dot", () => {
  it.each([
    { status: "connected" as const, error: null, want: "Connected to 10.1.2.3:6443." },
    { status: "unknown" as const, error: null, want: "Connecting to 10.1.2.3:6443…" },
    {
      status: "disconnected" as const,
      error: "error trying to connect: tcp connect error: Connection refused (os error 111)",
      want: "Nothing accepts connections at 10.1.2.3:6443: the connection was refused.",
    },
    { status: "disconnected" as const, error: null, want: "Cannot reach 10.1.2.3:6443." },
  ])("$status says: $want", ({ status, error, want }) => expect(connectionDotText(status, server, error)).toBe(want));

  beforeEach(() => resetAppStore());

  it("a context whose session is not up yet shows as connecting, with no green dot", () => {
    const s = getAppState();
    s.setIsDiscovering(false);
    s.setActiveDiscoveredContext(discoveredContext("exec-ctx", { clusterServer: server }));
    s.setConnectionStatus("unknown");
    const { rerender } = render(<StatusBar />);
    expect(screen.getByTestId("statusbar-connecting")).toHaveTextContent("connecting");
    expect(screen.queryByTestId("connection-connected")).toBeNull();
    s.setConnectionStatus("connected");
    rerender(<StatusBar />);
    expect(screen.queryByTestId("statusbar-connecting")).toBeNull();
    expect(screen.getByTestId("connection-connected")).toHaveAttribute("aria-label", "Connected to 10.1.2.3:6443.");
  });
});
