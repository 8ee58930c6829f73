import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clipboardWriteText } from "../../ipc/shell";
import { LogBuffer, logBufferBytes, LogLineJoiner, logLineBytes } from "./logBuffer";
import { createRef } from "react";
import { LogViewer, type LogViewerHandle } from "./LogViewer";
import { hiddenText, logRowHeight, maxDrawnLineChars } from "./logRows";
import { bufferRedrawGap } from "./useLogRedraw";
import { droppedNotice } from "./podLogs";

vi.mock("../../ipc/shell", async (original) => ({
  ...(await original<typeof import("../../ipc/shell")>()),
  clipboardWriteText: vi.fn(async () => null),
}));

describe("log buffer", () => {
  it("keeps the newest whole lines within its line limit and its byte limit", () => {
    const byLines = new LogBuffer(3);
    byLines.append(["a", "b"]);
    byLines.append(["c", "d", "e"]);
    expect([byLines.lines(), byLines.dropped, byLines.dropCause]).toEqual([["c", "d", "e"], 2, "lines"]);

    const byBytes = new LogBuffer(10000, 2000);
    byBytes.append(Array.from({ length: 10 }, (_, i) => String(i).repeat(300)));
    expect([byBytes.length, byBytes.at(0)[0], byBytes.bytes, byBytes.dropped, byBytes.dropCause]).toEqual([3, "7", 1800, 7, "text"]);
    expect(droppedNotice(byBytes)).toEqual(["Older lines were dropped (7 so far, keeping the last 16 MiB of text)."]);
    byBytes.append(["x".repeat(5000)]);
    expect(byBytes.lines()).toEqual(["x".repeat(5000)]); // the newest line stays whole, even alone over the limit
    expect(byBytes.dropped).toBe(10);

    byBytes.reset(["fresh"]);
    expect([byBytes.lines(), byBytes.dropped, byBytes.dropCause, byBytes.bytes]).toEqual([["fresh"], 0, null, 10]);
  });

  it("stays within its bytes while a pod writes megabyte lines without end, each kept whole", () => {
    const buffer = new LogBuffer(100000);
    const line = "y".repeat(1536 * 1024);
    for (let batch = 0; batch < 50; batch++) buffer.append([line, line]);
    expect(buffer.bytes).toBeLessThanOrEqual(logBufferBytes);
    expect(buffer.length).toBe(Math.floor(logBufferBytes / logLineBytes(line)));
    expect(buffer.lines().every((l) => l === line)).toBe(true);
    expect(buffer.dropped).toBe(100 - buffer.length);
  });

  const piece = (n: number, c: string) => c.repeat(n);
  it.each([
    { name: "whole lines pass", events: [{ lines: ["a", "b"] }], want: ["a", "b"], rest: [] },
    {
      name: "a partial last line joins the first of the next event",
      events: [{ lines: ["a", "b1"], partial: true }, { lines: ["b2", "c"] }],
      want: ["a", "b1b2", "c"],
      rest: [],
    },
    {
      name: "over several events",
      events: [{ lines: ["x"], partial: true }, { lines: ["y"], partial: true }, { lines: ["z"] }],
      want: ["xyz"],
      rest: [],
    },
    {
      name: "a stream that ends mid-line hands on what came",
      events: [{ lines: ["a", "half"], partial: true }],
      want: ["a"],
      rest: ["half"],
    },
    {
      name: "a line that reaches the limit before its end goes on as a new one",
      events: [{ lines: [piece(60, "p")], partial: true }, { lines: [piece(60, "q")], partial: true }, { lines: ["r"] }],
      want: [piece(60, "p") + piece(60, "q"), "r"],
      rest: [],
    },
  ])("joins pieces: $name", ({ events, want, rest }) => {
    const joiner = new LogLineJoiner(200);
    expect(events.flatMap((e) => joiner.push(e.lines, e.partial === true))).toEqual(want);
    expect(joiner.finish()).toEqual(rest);
  });
});

describe("log viewer", () => {
  let frames: FrameRequestCallback[] = [];
  let sight: ((visible: boolean) => void) | null = null;
  const runFrames = () =>
    act(() => {
      const due = frames;
      frames = [];
      for (const f of due) f(0);
    });

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(cb: (entries: { isIntersecting: boolean }[]) => void) {
          sight = (visible) => cb([{ isIntersecting: visible }]);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(10 * logRowHeight);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const rows = () => [...document.querySelectorAll(".log-row")].map((r) => r.textContent);

  it("draws only the rows in sight, once per frame, ending at the newest line", async () => {
    const buffer = new LogBuffer(10000);
    buffer.reset(Array.from({ length: 5000 }, (_, i) => `line ${i}`));
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    expect(rows().length).toBeLessThanOrEqual(10 + 2 * 8 + 1);
    expect(rows().at(-1)).toBe("line 4999");

    // new lines wait for the gap after the last drawing, then draw once
    for (let i = 0; i < 50; i++) buffer.append([`more ${i}`]);
    expect(frames).toHaveLength(0);
    act(() => vi.advanceTimersByTime(bufferRedrawGap));
    expect(frames).toHaveLength(1);
    await runFrames();
    expect(rows().at(-1)).toBe("more 49");
    expect(frames).toHaveLength(0);
  });

  it("draws nothing while hidden and catches up when shown again", async () => {
    const buffer = new LogBuffer(10000);
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    act(() => sight!(false));
    buffer.append(["while hidden"]);
    expect(frames).toHaveLength(0);
    act(() => sight!(true));
    await runFrames();
    expect(rows()).toEqual(["while hidden"]);
  });

  it("shows outside text as text and finds it with Ctrl+F", async () => {
    const buffer = new LogBuffer(10000);
    buffer.reset([
      '<img src=x onerror="window.pwned=1"> needle',
      "plain",
      "\u009d52;c;ZWNobw==\u009c NEEDLE",
      "z".repeat(3 * maxDrawnLineChars),
    ]);
    const viewer = createRef<LogViewerHandle>();
    render(<LogViewer ref={viewer} buffer={buffer} wrap={false} />);
    await runFrames();
    expect(document.querySelector(".log-viewer img")).toBeNull();
    expect(rows()[0]).toBe('<img src=x onerror="window.pwned=1"> needle');
    expect(rows()[3]).toBe("z".repeat(maxDrawnLineChars) + hiddenText(2 * maxDrawnLineChars) + "Show allCopy line");

    fireEvent.keyDown(screen.getByTestId("logs-viewer"), { key: "f", ctrlKey: true });
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "needle" } });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 2");
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter" });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("2 of 2");
    expect(document.querySelector(".log-row.current")?.textContent).toContain("NEEDLE");
    expect(document.querySelectorAll(".log-row mark")).toHaveLength(2);
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Escape" });
    expect(screen.queryByLabelText("logs-search")).toBeNull();

    // The toolbar's control opens the same search; its buttons step and close it.
    act(() => viewer.current!.openSearch());
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "needle" } });
    fireEvent.click(screen.getByLabelText("logs-search-previous"));
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("2 of 2");
    fireEvent.click(screen.getByLabelText("logs-search-next"));
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 2");
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "absent" } });
    expect(screen.getByLabelText("logs-search-next")).toBeDisabled();
    fireEvent.click(screen.getByLabelText("logs-search-close"));
    expect(screen.queryByLabelText("logs-search")).toBeNull();
    expect(screen.getByTestId("logs-viewer")).toHaveFocus();
  });

  it.each([false, true])("draws a very long line shortened and marked; expanding or copying gives it whole (wrap %s)", async (wrap) => {
    const long = "<b>x</b> \u001b]52;c;ZWNobw==\u0007 " + "0123456789".repeat(150000); // 1.5 MB
    const buffer = new LogBuffer(10000);
    buffer.reset(["short", long, "after"]);
    render(<LogViewer buffer={buffer} wrap={wrap} />);
    await runFrames();
    const row = (n = 1) => document.querySelector<HTMLElement>(`.log-row[data-line="${n}"]`)!;
    expect(row().textContent).toBe(long.slice(0, maxDrawnLineChars) + hiddenText(long.length - maxDrawnLineChars) + "Show allCopy line");
    expect(row().querySelector(".log-cut-text")!.textContent).toMatch(/^\u2026 1,4\d\d,\d\d\d more characters$/);
    expect(row().querySelector("b")).toBeNull(); // the line is text, not markup

    fireEvent.click(screen.getByLabelText("logs-copy-line"));
    expect(vi.mocked(clipboardWriteText)).toHaveBeenLastCalledWith(long);

    // Expanded, the line takes a row per part, so only the rows in sight are laid out.
    fireEvent.click(screen.getByLabelText("logs-expand-line"));
    await runFrames();
    const parts = [...document.querySelectorAll('.log-row[data-line="1"]')].map((r) => r.firstChild!.textContent!);
    expect(parts.length).toBeGreaterThan(2);
    expect(parts.length).toBeLessThan(30);
    // with wrap a part is one screen row (800 px at the default 7.8 px a character), drawn unwrapped
    const partChars = wrap ? 100 : maxDrawnLineChars;
    expect(parts.slice(0, -1).every((p) => p.length === partChars)).toBe(true);
    expect(long.endsWith(parts.join(""))).toBe(true);
    expect([...document.querySelectorAll('.log-row[data-line="1"]')].at(-1)!.textContent!.endsWith("Show lessCopy line")).toBe(true);
    expect(row(2).textContent).toBe("after");
    if (!wrap)
      expect(document.querySelector<HTMLElement>(".log-rows")!.style.height).toBe(
        `${(2 + Math.ceil(long.length / maxDrawnLineChars)) * logRowHeight}px`,
      );
    fireEvent.click(screen.getByLabelText("logs-expand-line"));
    await runFrames();
    expect(row().textContent).toBe(long.slice(0, maxDrawnLineChars) + hiddenText(long.length - maxDrawnLineChars) + "Show allCopy line");
  });

  it("searches a followed log's new lines alone and keeps its matches as old lines drop", async () => {
    const buffer = new LogBuffer(1000);
    buffer.reset(Array.from({ length: 1000 }, (_, i) => (i % 10 === 0 ? `needle ${i}` : `line ${i}`)));
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    fireEvent.keyDown(screen.getByTestId("logs-viewer"), { key: "f", ctrlKey: true });
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "NEEDLE" } });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 100");

    // ten new lines drop the ten oldest, "needle 0" among them
    const read = vi.spyOn(buffer, "at");
    buffer.append(["new needle a", ...Array.from({ length: 8 }, (_, i) => `new ${i}`), "new needle b"]);
    act(() => vi.advanceTimersByTime(bufferRedrawGap));
    await runFrames();
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 101");
    expect(read.mock.calls.length).toBeLessThan(100); // the drawn rows and the new lines, not all 1,000
    read.mockRestore();

    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter" });
    expect(document.querySelector(".log-row.current")?.textContent).toBe("needle 20");
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter", shiftKey: true });
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter", shiftKey: true });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("101 of 101");
    expect(document.querySelector(".log-row.current")?.textContent).toBe("new needle b");

    buffer.reset(["needle again"]);
    await runFrames();
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 1");
  });
});
