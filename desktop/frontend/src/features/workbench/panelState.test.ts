import { describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { createPanelStateWriter, panelStateJson } from "./panelState";
import type { WorkbenchPanel } from "./panels";

const p = (id: string, name: string, isActive = false): WorkbenchPanel => ({
  type: PanelType.Rbac,
  id,
  name,
  isActive,
  isReady: true,
  view: null,
});

describe("panel-state document", () => {
  it.each([
    {
      name: "two terminals side by side, the second active",
      panels: [p("t1", "Bash"), p("t2", "Zsh", true)],
      stacks: [["t1"], ["t2"]],
      want: '{"panels":[{"id":"t1","label":"Bash","active":false},{"id":"t2","label":"Zsh","active":true}],"cells":[{"label":"Bash"},{"label":"Zsh"}]}',
    },
    {
      name: "closed ids are skipped and an empty cell is null",
      panels: [p("pending-1", "Starting...", true)],
      stacks: [["gone", "pending-1"], []],
      want: '{"panels":[{"id":"pending-1","label":"Starting...","active":true}],"cells":[{"label":"Starting..."},{"label":null}]}',
    },
  ])("$name", ({ panels, stacks, want }) => {
    expect(panelStateJson(panels, stacks)).toBe(want);
  });

  it("is written only when its text changes, and a failed write is not retried", async () => {
    const write = vi.fn().mockRejectedValueOnce("disk full").mockResolvedValue(null);
    const writer = createPanelStateWriter(write);
    const panels = [p("a", "A", true)];
    writer(panels, [["a"]]);
    writer([{ ...panels[0] }], [["a"]]);
    expect(write).toHaveBeenCalledTimes(1);
    writer(panels, [["a"], []]);
    expect(write).toHaveBeenCalledTimes(2);
    expect(write.mock.calls[1][0]).toBe('{"panels":[{"id":"a","label":"A","active":true}],"cells":[{"label":"A"},{"label":null}]}');
  });
});
