import { act, fireEvent, render, screen } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { beforeEach, describe, expect, it } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { openGuidePanel, openNoticesPanel } from "./documents";
import { GuidedTour } from "./GuidedTour";
import { GuideHeader, MarkdownView, NoticesView } from "./MarkdownView";

let bridge: MockBridge;
let files: Record<string, string>;

beforeEach(() => {
  files = { "GUIDE.md": "# Guide\n\n## Getting started\n", "THIRD-PARTY-NOTICES.txt": "notices" };
  bridge = new MockBridge({
    "plugin:path|resolve": (a) => `/res/${String(a.path)}`,
    "plugin:fs|read_text_file": (a) => {
      const name = String(a.path).slice("/res/".length);
      if (!(name in files)) throw new Error(`failed to open file at path: ${String(a.path)}`);
      return files[name];
    },
    "plugin:opener|open_url": () => null,
  }).install();
});

describe("document panels", () => {
  it("opening the guide twice keeps one panel, shown again with the text it was opened with", async () => {
    await openGuidePanel();
    appStore.setState({
      panels: [
        ...getAppState().panels.map((p) => ({ ...p, isActive: false })),
        { type: PanelType.Rbac, id: "R", name: "R", isActive: true, isReady: true, view: null },
      ],
      cellStacks: [["R", "guide"]],
    });
    files["GUIDE.md"] = "changed";
    await openGuidePanel();
    const s = getAppState();
    expect(s.panels.filter((p) => p.type === PanelType.Guide)).toHaveLength(1);
    expect(s.panels.find((p) => p.id === "guide")).toMatchObject({ isActive: true, content: "# Guide\n\n## Getting started\n" });
    expect(s.panels.find((p) => p.id === "R")?.isActive).toBe(false);
    expect(s.cellStacks).toEqual([["guide", "R"]]);
  });

  it("a panel that stands in no cell goes on the focused cell", async () => {
    await openGuidePanel();
    appStore.setState({ gridLayout: { rows: 1, cols: 2 }, cellStacks: [[], []], focusedSlotIndex: 1 });
    await openGuidePanel();
    expect(getAppState().cellStacks).toEqual([[], ["guide"]]);
  });

  it("the shipped notices spell license as the Help menu's Open-source licenses does", () => {
    const shipped = readFileSync(`${process.cwd()}/../resources/THIRD-PARTY-NOTICES.txt`, "utf8");
    render(<NoticesView content={shipped} />);
    const text = document.querySelector(".notices-view")?.textContent ?? "";
    expect(text).toMatch(/licenses\s+named; the full license texts/);
    expect(text).not.toMatch(/licence/i);
  });

  it("a missing file fails the opener and changes nothing", async () => {
    delete files["THIRD-PARTY-NOTICES.txt"];
    await expect(openNoticesPanel()).rejects.toThrow("failed to open file at path: /res/THIRD-PARTY-NOTICES.txt");
    expect(getAppState().panels).toEqual([]);
  });
});

describe("Markdown view", () => {
  it("gives headings slug ids, keeps raw HTML out and hands only web, mail and phone links to the opener", () => {
    render(
      <MarkdownView
        content={
          "# Title\n\n### Fine *print* here\n\n<b data-raw>raw</b>\n\n[docs](https://example.test/a) [bad](javascript:alert(1)) [file](file:///etc/passwd)"
        }
      />,
    );
    expect(document.getElementById("title")).toBeInTheDocument();
    expect(document.getElementById("fine-print-here")?.tagName).toBe("H3");
    expect(document.querySelector("[data-raw]")).toBeNull();
    fireEvent.click(screen.getByText("docs"));
    fireEvent.click(screen.getByText("bad"));
    fireEvent.click(screen.getByText("file"));
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.test/a" }]);
    expect(screen.getByText("docs")).toHaveAttribute("target", "_blank");
  });

  it.each([
    {
      name: "level-2 lines give the jump list",
      content: "# G\n\n## Getting started\n\n### Not listed\n  ## Trimmed too",
      links: ["#getting-started", "#trimmed-too"],
    },
    { name: "no level-2 line: the tour row without a jump list", content: "# G\n\n### Only three", links: [] },
  ])("guide header: $name", ({ content, links }) => {
    render(<GuideHeader content={content} />);
    fireEvent.click(screen.getByRole("button", { name: "Start the tour" }));
    expect(getAppState().tourStepIndex).toBe(0);
    expect(screen.queryByText("Jump to:") !== null).toBe(links.length > 0);
    expect(screen.queryAllByRole("link").map((a) => a.getAttribute("href"))).toEqual(links);
  });

  it("a jump entry scrolls its heading into view inside the scroll box", () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    render(<MarkdownView content={"## Getting started\n\ntext"} header={<GuideHeader content={"## Getting started"} />} />);
    fireEvent.click(screen.getByRole("link", { name: "Getting started" }));
    expect(scrolled).toEqual(["getting-started"]);
  });
});

describe("guided tour", () => {
  it("the dimming layer covers the window as it is, also after a resize while the tour was closed", () => {
    const resize = (w: number, h: number) =>
      act(() => {
        Object.assign(window, { innerWidth: w, innerHeight: h });
        window.dispatchEvent(new Event("resize"));
      });
    resize(800, 600);
    render(<GuidedTour />);
    resize(1280, 800);
    act(() => getAppState().setTourStepIndex(0));
    const overlay = screen.getByTestId("tour-overlay");
    expect([overlay.getAttribute("width"), overlay.getAttribute("height")]).toEqual(["1280", "800"]);
    resize(1000, 700);
    expect([overlay.getAttribute("width"), overlay.getAttribute("height")]).toEqual(["1000", "700"]);
  });
});
