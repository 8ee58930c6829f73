// @vitest-environment node
import path from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { checkLayout, floors, folderOf, formatGraph, importsOf, readTree } from "./checkLayout.mjs";

const tree = (files) => new Map(Object.entries(files));

describe("layout check", () => {
  const base = {
    "src/ipc/commands.ts": "export const x = 1;",
    "src/shared/panel.ts": 'import type { X } from "../ipc/commands";',
    "src/features/settings/settingsSlice.ts": 'import { x } from "../../ipc/commands";',
    "src/features/workbench/Workbench.tsx": 'import { getAppState } from "../../store/appStore";',
    "src/features/terminal/panels.ts": "export {};",
    "src/features/documents/panel.ts": "export {};",
    "src/features/explorer/ResourceExplorerPanel.tsx": "export {};",
    "src/store/appStore.ts": 'import { s } from "../features/settings/settingsSlice";\nimport "../shared/panel";',
    "src/testing/store.ts": 'import { appStore } from "../store/appStore";',
    "src/main.tsx": 'import "./features/workbench/Workbench";',
  };

  it("passes imports that go down, into the store, and from the top", () => {
    const { problems, graph } = checkLayout(tree(base));
    expect(problems).toEqual([]);
    expect(formatGraph(graph)).toBe(
      ["shared -> ipc", "settings -> ipc", "workbench -> store", "store -> shared, settings", "testing -> store", "main -> workbench"].join(
        "\n",
      ),
    );
  });

  it.each([
    {
      why: "an upward value import",
      file: "src/features/settings/settingsDraft.ts",
      text: 'import { getAppState } from "../workbench/Workbench";',
      message:
        "src/features/settings/settingsDraft.ts imports src/features/workbench/Workbench.tsx: workbench stands on a floor above settings",
    },
    {
      why: "an upward type-only import",
      file: "src/features/settings/settingsDraft.ts",
      text: 'import type { WorkbenchProps } from "../workbench/Workbench";',
      message:
        "src/features/settings/settingsDraft.ts imports src/features/workbench/Workbench.tsx: workbench stands on a floor above settings",
    },
    {
      why: "a re-export from above",
      file: "src/ipc/index.ts",
      text: 'export * from "../shared/panel";',
      message: "src/ipc/index.ts imports src/shared/panel.ts: shared stands on a floor above ipc",
    },
    {
      why: "a lazy import from above",
      file: "src/features/settings/lazy.ts",
      text: 'const m = () => import("../workbench/Workbench");',
      message: "src/features/settings/lazy.ts imports src/features/workbench/Workbench.tsx: workbench stands on a floor above settings",
    },
    {
      why: "a sideways import",
      file: "src/features/documents/open.ts",
      text: 'import "../terminal/panels";',
      message: "src/features/documents/open.ts imports src/features/terminal/panels.ts: terminal stands on the same floor as documents",
    },
    {
      why: "the RBAC viewer reaching into its sibling, the explorer",
      file: "src/features/rbac/RbacPanel.tsx",
      text: 'import { usePanelPin } from "../explorer/ResourceExplorerPanel";',
      message:
        "src/features/rbac/RbacPanel.tsx imports src/features/explorer/ResourceExplorerPanel.tsx: explorer stands on the same floor as rbac",
    },
    {
      why: "the store reaching past the slices",
      file: "src/store/appStore.ts",
      text: 'import "../features/workbench/Workbench";',
      message:
        "src/store/appStore.ts imports src/features/workbench/Workbench.tsx: the store imports only the areas' slices and the two lowest floors",
    },
    {
      why: "a page module using test support",
      file: "src/features/workbench/panelOps.ts",
      text: 'import { resetAppStore } from "../../testing/store";',
      message: "src/features/workbench/panelOps.ts imports src/testing/store.ts: src/testing is for tests only",
    },
    {
      why: "a folder on no floor",
      file: "src/features/gadgets/gadget.ts",
      text: "export {};",
      message: "src folder gadgets stands on no floor: add it to the floors",
    },
  ])("refuses $why", ({ file, text, message }) => {
    const { problems } = checkLayout(tree({ ...base, [file]: text }));
    expect(problems).toContain(message);
  });

  it("lets a test use test support, and still keeps it to its floor", () => {
    const ok = checkLayout(tree({ ...base, "src/features/settings/a.test.ts": 'import "../../testing/store";' }));
    expect(ok.problems).toEqual([]);
    const up = checkLayout(tree({ ...base, "src/features/settings/a.test.ts": 'import "../workbench/Workbench";' }));
    expect(up.problems).toHaveLength(1);
  });

  it("reads value, type, re-export and lazy imports, and leaves packages alone", () => {
    const found = importsOf(
      "a.ts",
      'import a from "./a";\nimport type { B } from "./b";\nimport { type C } from "./c";\nexport { d } from "./d";\nimport("./e");\nimport x from "react";\ntype F = import("./f").F;',
    );
    expect(found).toEqual([
      { specifier: "./a", typeOnly: false },
      { specifier: "./b", typeOnly: true },
      { specifier: "./c", typeOnly: true },
      { specifier: "./d", typeOnly: false },
      { specifier: "./e", typeOnly: false },
      { specifier: "./f", typeOnly: true },
    ]);
  });
});

describe("the page's own tree", () => {
  let files;
  let problems;
  // Parsing the whole tree takes a while on a loaded machine.
  beforeAll(() => {
    files = readTree(path.join(path.dirname(fileURLToPath(import.meta.url)), ".."));
    problems = checkLayout(files).problems;
  }, 60_000);

  it("keeps to its floors", () => {
    expect(problems).toEqual([]);
  });

  it.each([
    "src/features/contexts/ContextSidebar.tsx",
    "src/features/contexts/KubeconfigSettingsSection.tsx",
    "src/features/terminal/menuChannel.ts",
  ])(
    "follows the active context from the switcher in %s down to the command without going up",
    (start) => {
      // Every import on a chain from the switcher to the command wrapper that sets the active
      // context stays in its folder, goes to a lower floor, or goes into the store (which, as the
      // composition root, imports only the areas' slices).
      const goal = "src/ipc/commands.ts";
      expect(files.get(goal)).toContain('"set_active_discovered_context"');
      const edges = new Map();
      for (const [rel, text] of files) {
        if (!/\.tsx?$/.test(rel) || rel.includes(".test.")) continue;
        edges.set(
          rel,
          importsOf(rel, text)
            .map(({ specifier }) => {
              const base = path.posix.normalize(path.posix.join(path.posix.dirname(rel), specifier));
              return [base, `${base}.ts`, `${base}.tsx`].find((c) => files.has(c));
            })
            .filter((t) => t !== undefined),
        );
      }
      const reaching = new Set([goal]);
      for (let grew = true; grew;) {
        grew = false;
        for (const [from, tos] of edges) if (!reaching.has(from) && tos.some((t) => reaching.has(t))) (reaching.add(from), (grew = true));
      }
      expect(reaching.has(start)).toBe(true);
      const fromStart = new Set([start]);
      for (const at of fromStart) for (const t of edges.get(at) ?? []) if (reaching.has(t)) fromStart.add(t);
      const floor = (rel) => floors.findIndex((names) => names.includes(folderOf(rel)));
      const upward = [...edges].flatMap(([from, tos]) =>
        fromStart.has(from) && folderOf(from) !== "store"
          ? tos
              .filter((t) => reaching.has(t) && folderOf(t) !== folderOf(from) && folderOf(t) !== "store" && !(floor(t) < floor(from)))
              .map((t) => `${from} imports ${t}`)
          : [],
      );
      expect(fromStart.has(goal)).toBe(true);
      expect(upward).toEqual([]);
    },
    60_000,
  );
});
