import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { getAppState } from "../../store/appStore";
import { ActionWheelSection } from "./SettingsSections";

describe("action wheel settings", () => {
  it("shows the normalised pins and saves all eight keys once a slot is chosen", async () => {
    getAppState().setShellProfiles([{ id: "z", shellType: "zsh", name: "Zsh", executable: "zsh", version: "5.9", path: "/bin/zsh" }]);
    const onChange = vi.fn();
    render(<ActionWheelSection pins={["shell:gone", "auto"]} onChange={onChange} />);
    expect(screen.getByLabelText("wheel-slot-1")).toHaveTextContent("Removed shell");
    expect(screen.getByLabelText("wheel-slot-2")).toHaveTextContent("Most recent");
    expect(screen.getByLabelText("wheel-slot-4")).toHaveTextContent("Resource explorer");
    expect(screen.getByText("8 slots total.")).toBeInTheDocument();
    fireEvent.pointerDown(screen.getByLabelText("wheel-slot-2"), { button: 0, ctrlKey: false });
    fireEvent.click(await screen.findByText("Zsh (5.9)"));
    expect(onChange).toHaveBeenCalledWith(["shell:gone", "shell:z", "recent", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"]);
  });
});
