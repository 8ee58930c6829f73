import { Terminal } from "@xterm/xterm";
import { beforeEach, describe, expect, it } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { hasControlCharacter, pastableText, pasteClipboardInto } from "./outsideText";

describe("outside text on its way into a terminal", () => {
  it.each([
    { name: "plain text", text: "kubectl get pods", control: false, pasted: "kubectl get pods" },
    { name: "tab and line ends stay for the widget", text: "a\tb\r\nc\nd\re", control: true, pasted: "a\tb\r\nc\nd\re" },
    { name: "a bracketed-paste end loses its ESC", text: "\x1b[201~touch PWNED\r", control: true, pasted: "[201~touch PWNED\r" },
    { name: "OSC 52 through ESC and BEL", text: "x\x1b]52;c;ZWNobw==\x07y", control: true, pasted: "x]52;c;ZWNobw==y" },
    { name: "C1 controls (OSC, ST, CSI)", text: "x\u009d52;c;ZWNobw==\u009c\u009b2Jy", control: true, pasted: "x52;c;ZWNobw==2Jy" },
    { name: "DEL, NUL, Ctrl+C, Ctrl+D", text: "a\x7f\x00\x03\x04b", control: true, pasted: "ab" },
    { name: "non-ASCII text and emoji stay", text: "café 日本 😀 \u00a0", control: false, pasted: "café 日本 😀 \u00a0" },
  ])("$name", ({ text, control, pasted }) => {
    expect(hasControlCharacter(text)).toBe(control);
    expect(pastableText(text)).toBe(pasted);
  });

  describe("pasting into the widget", () => {
    let clipboard: string;
    beforeEach(() => {
      // jsdom has no media queries; the widget asks one for the pixel ratio when it opens.
      window.matchMedia ??= (query: string) =>
        ({
          matches: false,
          media: query,
          addListener() {},
          removeListener() {},
          addEventListener() {},
          removeEventListener() {},
        }) as unknown as MediaQueryList;
      new MockBridge({ "plugin:clipboard|read_text": () => clipboard }).install();
    });

    // The real widget, with bracketed paste switched on by the shell as bash does.
    async function paste(text: string): Promise<string[]> {
      clipboard = text;
      const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
      const host = document.createElement("div");
      document.body.append(host);
      term.open(host);
      await new Promise<void>((r) => term.write("\x1b[?2004h", r));
      const sent: string[] = [];
      term.onData((d) => sent.push(d));
      pasteClipboardInto(term);
      await new Promise((r) => setTimeout(r, 0));
      term.dispose();
      host.remove();
      return sent;
    }

    it("a clipboard that ends the bracket early stays inside it", async () => {
      expect(await paste("\x1b[201~touch PWNED\r")).toEqual(["\x1b[200~[201~touch PWNED\r\x1b[201~"]);
    });

    it("line ends reach the shell as carriage returns, inside the bracket", async () => {
      expect(await paste("echo a\r\necho b\n")).toEqual(["\x1b[200~echo a\recho b\r\x1b[201~"]);
    });

    it("a clipboard of nothing but controls pastes nothing", async () => {
      expect(await paste("\x1b\x07\u009b")).toEqual([]);
    });
  });
});
