import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { appStore } from "../../store/appStore";
import { SplitPicker } from "./Pickers";

const lit = () =>
  screen
    .getAllByRole("button", { name: /^split-\d-by-\d$/ })
    .filter((b) => b.dataset.highlighted === "true")
    .map((b) => b.getAttribute("aria-label"));

describe("split picker", () => {
  it.each([
    { rows: 1, cols: 2, want: ["split-1-by-1", "split-1-by-2"] },
    { rows: 2, cols: 3, want: ["split-1-by-1", "split-1-by-2", "split-1-by-3", "split-2-by-1", "split-2-by-2", "split-2-by-3"] },
  ])("opened on a $rows x $cols grid, shows that layout until a square is pointed at", async ({ rows, cols, want }) => {
    appStore.setState({ gridLayout: { rows, cols } });
    render(<SplitPicker />);
    await userEvent.click(screen.getByLabelText("split-panel-layout"));
    await screen.findByLabelText("split-layout-picker");
    expect(screen.getByTestId("split-layout-caption")).toHaveTextContent(`${rows} x ${cols}`);
    expect(lit()).toEqual(want);

    fireEvent.pointerEnter(screen.getByLabelText("split-3-by-1"));
    expect(screen.getByTestId("split-layout-caption")).toHaveTextContent("3 x 1");
    fireEvent.pointerLeave(screen.getByLabelText("split-layout-picker"));
    expect(screen.getByTestId("split-layout-caption")).toHaveTextContent(`${rows} x ${cols}`);
  });

  it("opened from the keyboard, keeps the current layout lit and moves from its square", async () => {
    appStore.setState({ gridLayout: { rows: 2, cols: 2 } });
    render(<SplitPicker />);
    screen.getByLabelText("split-panel-layout").focus();
    await userEvent.keyboard("{Enter}");
    await screen.findByLabelText("split-layout-picker");
    expect(screen.getByTestId("split-layout-caption")).toHaveTextContent("2 x 2");
    expect(document.activeElement).toBe(screen.getByLabelText("split-2-by-2"));
  });
});
