import { act, screen, waitFor } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RootModule } from "./bootstrap/bootPage";
import { MockBridge } from "./testing/mockBridge";
import { healthyBackend, mockAppVersion } from "./testing/scenarios";

// The page draws its root with the view library directly, not through the testing library, so
// nothing would unmount it: a root left behind keeps rendering after its test, and after the
// file's document is gone.
const roots = vi.hoisted((): Root[] => []);
vi.mock("react-dom/client", async (importOriginal) => {
  const real = await importOriginal<typeof import("react-dom/client")>();
  return {
    ...real,
    createRoot: (...args: Parameters<typeof real.createRoot>) => {
      const made = real.createRoot(...args);
      roots.push(made);
      return made;
    },
  };
});

// Each test is a fresh page: the start-up modules keep what they did for the page's life.
let bridge: MockBridge;
let root: HTMLElement;
beforeEach(() => {
  vi.resetModules();
  root = document.createElement("div");
  root.id = "root";
  document.body.replaceChildren(root);
});
afterEach(async () => {
  act(() => roots.splice(0).forEach((r) => r.unmount()));
  // A drawn root starts lazy imports (the ready phase's panels, the terminal's widget). One still
  // on its way when the next test resets the modules and mocks the root races that mock: on a
  // loaded machine the next page drew the real root instead of the mocked one.
  await vi.dynamicImportSettled();
  vi.doUnmock("./features/app/AppRoot");
  document.body.replaceChildren();
});

async function boot(loadRoot: () => Promise<RootModule>) {
  const { bootPage } = await import("./bootstrap/bootPage");
  return bootPage(root, loadRoot);
}

const firstWholeRootLimitMs = 15000;
const splashes = () => document.querySelectorAll('[data-testid="splash-screen"]');
const order = () => bridge.calls.map((c) => c.cmd);

describe("the page's start before the view library", () => {
  it("shows the window once with the splash screen in the document, and loads the root's code only after that", async () => {
    let splashAtShow = "";
    bridge = new MockBridge({
      ...healthyBackend(),
      "plugin:window|show": () => {
        splashAtShow = splashes()[0]?.textContent ?? "";
        return null;
      },
    }).install();
    let callsAtLoad: string[] = [];
    const renderRoot = vi.fn(() => true);
    await boot(async () => {
      callsAtLoad = order();
      return { renderRoot };
    });
    expect(splashAtShow).toBe("QuelmarIDEv");
    expect(callsAtLoad.indexOf("main_window_restore_maximized")).toBeLessThan(callsAtLoad.indexOf("plugin:window|show"));
    expect(callsAtLoad.filter((c) => c === "plugin:window|show")).toHaveLength(1);
    expect(renderRoot).toHaveBeenCalledWith(root);
    expect(screen.getByTestId("splash-screen").textContent).toBe(`QuelmarIDEv${mockAppVersion}`);
    expect(document.documentElement.dataset.platform).toBe("other");
    expect(bridge.callsOf("plugin:window|close")).toEqual([]);
  });

  it("a failed restore of the maximized state is only logged: the window is still shown", async () => {
    bridge = new MockBridge(healthyBackend()).install();
    bridge.fail("main_window_restore_maximized", "no saved state");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await boot(async () => ({ renderRoot: () => true }));
    expect(bridge.callsOf("plugin:window|show")).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith("Could not restore the main window's maximized state", expect.anything());
  });

  it.each([
    {
      name: "the root's code cannot be loaded",
      loadRoot: () => Promise.reject(new TypeError("Importing a module script failed.")),
      logged: "The page could not start: its code could not be loaded",
    },
    {
      name: "the root's first drawing fails",
      loadRoot: async () => ({ renderRoot: () => false }),
      logged: "The page could not start: the root view could not be drawn",
    },
    {
      name: "drawing the root throws",
      loadRoot: async () => ({
        renderRoot: () => {
          throw new Error("no root");
        },
      }),
      logged: "The page could not start: the root view could not be drawn",
    },
  ])("a page that fails to start puts its window away again after the show: $name", async ({ loadRoot, logged }) => {
    bridge = new MockBridge(healthyBackend()).install();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await boot(loadRoot);
    expect(order().filter((c) => c.startsWith("plugin:window|"))).toEqual(["plugin:window|show", "plugin:window|close"]);
    expect(error.mock.calls[0][0]).toBe(logged);
  });
});

describe("the root taking over from the boot splash", () => {
  it("replaces the boot splash with an identical one in the same task and shows no second time", async () => {
    bridge = new MockBridge(healthyBackend()).install();
    let bootSplash = "";
    let afterRender: string[] = [];
    await boot(async () => {
      const main = await import("./main");
      return {
        renderRoot: (el) => {
          bootSplash = splashes()[0].outerHTML;
          const drawn = main.renderRoot(el);
          afterRender = [...splashes()].map((s) => s.outerHTML);
          return drawn;
        },
      };
    });
    expect(bootSplash).toContain(`v${mockAppVersion}`);
    expect(afterRender).toEqual([bootSplash]);
    // The file's first whole root: its ready phase is the application's whole module graph, each
    // module compiled on its first import, which takes several seconds on a loaded machine.
    await screen.findByTestId("app-ready", {}, { timeout: firstWholeRootLimitMs });
    expect(bridge.callsOf("plugin:window|show")).toHaveLength(1);
    expect(bridge.callsOf("main_window_restore_maximized")).toHaveLength(1);
    expect(bridge.callsOf("plugin:window|close")).toEqual([]);
  });

  it("a root whose first drawing fails leaves the error report in a window put away again", async () => {
    bridge = new MockBridge(healthyBackend()).install();
    vi.doMock("./features/app/AppRoot", () => ({
      AppRoot: () => {
        throw new Error("the store is broken");
      },
    }));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await boot(() => import("./main"));
    await waitFor(() => expect(bridge.callsOf("plugin:window|close")).toHaveLength(1));
    expect(screen.getByText("Something went wrong")).toBeInTheDocument();
    expect(splashes()).toHaveLength(0);
    expect(error).toHaveBeenCalledWith("The page could not start: the root view could not be drawn", null);
  });
});
