import { describe, expect, it } from "vitest";
import { distinctLabels } from "./tabLabels";

const panels = (...names: string[]) => names.map((name, i) => ({ id: `p${i}`, name }));

describe("tab labels", () => {
  it.each([
    { names: ["RBAC", "Resources"], want: ["RBAC", "Resources"] },
    { names: ["RBAC", "Resources", "RBAC", "RBAC"], want: ["RBAC", "Resources", "RBAC 2", "RBAC 3"] },
    // a panel already named like a number is not given the same label twice
    { names: ["RBAC", "RBAC 2", "RBAC"], want: ["RBAC", "RBAC 2", "RBAC 3"] },
    { names: ["Bash", "Zsh", "Bash"], want: ["Bash", "Zsh", "Bash 2"] },
  ])("$names", ({ names, want }) => {
    const labels = distinctLabels(panels(...names));
    expect(panels(...names).map((p) => labels.get(p.id))).toEqual(want);
    expect(new Set(labels.values()).size).toBe(names.length);
  });
});
