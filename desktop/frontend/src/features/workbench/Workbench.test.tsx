import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import "../../testing/panels";
import { Workbench } from "./Workbench";
import type { WorkbenchPanel } from "./panels";

const panel = (id: string, isActive = false): WorkbenchPanel => ({
  type: PanelType.Rbac,
  id,
  name: id,
  isActive,
  isReady: true,
  view: <div data-testid={`view-${id}`}>{id}</div>,
});

describe("workbench grid", () => {
  it("draws no focus frame or cell numbers in a 1 x 1 grid, whatever the helper asks", () => {
    appStore.setState({ panels: [panel("A", true)], cellStacks: [["A"]], kvelmCellHintsActive: true });
    render(<Workbench />);
    expect(screen.getByTestId("view-A")).toBeInTheDocument();
    expect(screen.queryByTestId("workbench-cell-focus")).toBeNull();
    expect(screen.queryByTestId("workbench-cell-number-1")).toBeNull();
    act(() => getAppState().setGridLayout({ rows: 1, cols: 2 }));
    expect(screen.getByTestId("workbench-cell-number-2")).toBeInTheDocument();
    expect(screen.getByTestId("workbench-cell-focus")).toBeInTheDocument();
  });

  it("keeps a panel's view element when the panel moves to another cell", () => {
    appStore.setState({ panels: [panel("A", true), panel("B")], cellStacks: [["A", "B"]] });
    render(<Workbench />);
    act(() => getAppState().setGridLayout({ rows: 1, cols: 2 }));
    const view = screen.getByTestId("view-B");
    expect(screen.getByTestId("workbench-cell-1")).toContainElement(view);
    act(() => getAppState().pushPanelToCell("B", 0));
    expect(screen.getByTestId("workbench-cell-0")).toContainElement(screen.getByTestId("view-B"));
    expect(screen.getByTestId("view-B")).toBe(view);
    expect(screen.getByTestId("workbench-cell-1")).toHaveTextContent("Empty slot");
  });

  it("an empty cell's menu opens its panel in that cell, even when another cell is focused", async () => {
    appStore.setState({ panels: [panel("A", true)], cellStacks: [["A"], []], gridLayout: { rows: 1, cols: 2 }, focusedSlotIndex: 0 });
    render(<Workbench />);
    fireEvent.keyDown(screen.getByLabelText("fill-empty-slot-1"), { key: "Enter" });
    fireEvent.click(await screen.findByText("RBAC viewer"));
    const s = getAppState();
    const rbac = s.panels.find((p) => p.name === "RBAC")!;
    expect(s.cellStacks[1]).toEqual([rbac.id]);
    expect(s.focusedSlotIndex).toBe(1);
  });

  it.each([
    { name: "the helper's hint alone", hint: "pick a cell", want: "pick a cell" },
    { name: "else the panel's hint and the highlighted completion's description", hint: "", want: "Lists podsRBAC of web" },
  ])("info bar: $name", ({ hint, want }) => {
    appStore.setState({
      panels: [panel("A", true)],
      cellStacks: [["A"]],
      kvelmHint: hint,
      panelHints: { A: "RBAC of web" },
      terminalAutocompleteFilteredData: [
        {
          option: "po",
          description: "Pods",
          isFlag: false,
          replacementIndex: 12,
          replacementLength: 2,
          cursorPosition: 14,
          isCurrent: false,
        },
        {
          option: "pods",
          description: "Lists pods",
          isFlag: false,
          replacementIndex: 12,
          replacementLength: 2,
          cursorPosition: 14,
          isCurrent: true,
        },
      ],
    });
    render(<Workbench />);
    expect(screen.getByTestId("workbench-info-bar")).toHaveTextContent(want);
  });
});
