import { Terminal } from "@xterm/xterm";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import {
  attemptCompletion,
  findKubectlCommand,
  handleCompletionListKey,
  noteTerminalInput,
  readCommandLine,
  sortCompletions,
  type BufferLike,
} from "./completion";
import { handleTerminalKey, type TerminalKeyContext } from "./keys";
import type { ShellKind } from "./shellWords";
import type { CompletionListItem } from "./terminalSlice";
import type { CompletionItem, CompletionResult } from "../../ipc/terminalWire";

const DEL = "\x7f";

/** A screen written by the real terminal parser (not drawn). */
async function screen(text: string, cols = 40): Promise<BufferLike> {
  const term = new Terminal({ cols, rows: 10, allowProposedApi: true });
  await new Promise<void>((resolve) => term.write(text, resolve));
  return term.buffer.active as BufferLike;
}

describe("reading the command line from the screen", () => {
  it.each([
    { name: "a plain prompt", text: "user@host:~$ kubectl get po", want: { commandLine: "kubectl get po", cursorPosition: 14 } },
    {
      name: "a command wrapped over three lines, prompt on the first",
      text: "$ kubectl get pods --namespace kube-system -o wide",
      cols: 20,
      want: { commandLine: "kubectl get pods --namespace kube-system -o wide", cursorPosition: 48 },
    },
    {
      name: "a two-line prompt ending in $ on its own line",
      text: "dev@box ~/src (main)\r\n$\r\nkubectl get no",
      want: { commandLine: "kubectl get no", cursorPosition: 14 },
    },
    {
      name: "the cursor moved back into the line",
      text: "$ kubectl get po -n web\x1b[7D",
      want: { commandLine: "kubectl get po -n web", cursorPosition: 14 },
    },
    {
      name: "wide characters count once though they fill two columns",
      text: "$ kubectl get po 日本",
      want: { commandLine: "kubectl get po 日本", cursorPosition: 17 },
    },
    { name: "no prompt at all", text: "   kubectl get po", want: { commandLine: "kubectl get po", cursorPosition: 17 } },
  ])("$name", async ({ text, cols, want }) => {
    expect(readCommandLine(await screen(text, cols))).toEqual(want);
  });
});

describe("finding the kubectl command", () => {
  it.each([
    { line: "kubectl get po", pos: 14, alias: false, want: { command: "kubectl get po", position: 14 } },
    { line: "  kubectl get po", pos: 16, alias: false, want: { command: "  kubectl get po", position: 16 } },
    { line: "k get po", pos: 8, alias: false, want: null },
    { line: "k get po", pos: 8, alias: true, want: { command: "k get po", position: 8 } },
    { line: "kubectlx get", pos: 12, alias: true, want: null },
    { line: "cat file", pos: 8, alias: true, want: null },
    { line: "ls | k get po", pos: 13, alias: true, want: { command: "k get po", position: 8 } },
    { line: "ls | k get po", pos: 13, alias: false, want: null },
    { line: "kubectl get po | grep web | wc -l", pos: 14, alias: false, want: { command: "kubectl get po ", position: 14 } },
    { line: "cat x | kubectl get po | wc", pos: 22, alias: false, want: { command: "kubectl get po ", position: 14 } },
  ])("$line at $pos, alias $alias", ({ line, pos, alias, want }) => {
    expect(findKubectlCommand(line, pos, alias)).toEqual(want);
  });
});

const item = (option: string, extra: Partial<CompletionItem> = {}): CompletionItem => ({
  option,
  description: null,
  isFlag: option.startsWith("-"),
  isFile: false,
  isDirectory: false,
  ...extra,
});
const listItem = (option: string): CompletionListItem => ({
  option,
  description: null,
  isFlag: false,
  replacementIndex: 0,
  replacementLength: 0,
  cursorPosition: 0,
  isCurrent: false,
});

it("sorts exact, then prefix, then other matches, shorter first, then by name", () => {
  const sorted = sortCompletions(["xpod", "pods", "po", "pod", "apo", "podtemplates", "bpo"].map(listItem), "po");
  expect(sorted.map((i) => i.option)).toEqual(["po", "pod", "pods", "podtemplates", "apo", "bpo", "xpod"]);
});

describe("completion on Tab", () => {
  let bridge: MockBridge;
  let written: string[];
  let answers: { resolve: (v: unknown) => void; reject: (raw: unknown) => void; calls: () => number };

  beforeEach(() => {
    bridge = new MockBridge({}).install();
    answers = bridge.hold("kubectl_get_completions");
    written = [];
    appStore.setState({ enableKubectlAutocomplete: true, enableKubectlAlias: true });
  });

  const target = async (text: string, terminalId = "t1", shell: ShellKind = "posix") => ({
    terminalId,
    shell,
    buffer: await screen(text),
    write: (data: string) => written.push(data),
    cursorRect: () => ({ x: 10, y: 20, width: 8, height: 16 }),
  });
  const answer = async (result: Partial<CompletionResult>) => {
    answers.resolve({ items: [], directive: 0, needsFileCompletion: false, ...result });
    await new Promise((r) => setTimeout(r, 0));
  };
  const key = (k: string, type = "keydown") => ({ type, key: k, preventDefault() {}, stopPropagation() {} });

  it.each([
    {
      name: "two answers open the list; Enter sends 2 DEL and the choice",
      line: "$ kubectl get po",
      items: [item("pods", { description: "Pods" }), item("podtemplates")],
      keys: ["Enter"],
      sent: { commandLine: "kubectl get po", cursorPosition: 14 },
      want: [`${DEL}${DEL}pods`],
    },
    {
      name: "one answer is typed in with a blank",
      line: "$ kubectl get deploy",
      items: [item("deployments")],
      keys: [],
      sent: { commandLine: "kubectl get deploy", cursorPosition: 18 },
      want: [`${DEL.repeat(6)}deployments `],
    },
    {
      name: "a directory gets no blank",
      line: "$ kubectl apply -f man",
      items: [item("manifests/", { isDirectory: true })],
      keys: [],
      sent: { commandLine: "kubectl apply -f man", cursorPosition: 20 },
      want: [`${DEL.repeat(3)}manifests/`],
    },
    {
      name: "the alias after a pipe",
      line: "$ ls | k get po",
      items: [item("pods")],
      keys: [],
      sent: { commandLine: "k get po", cursorPosition: 8 },
      want: [`${DEL}${DEL}pods `],
    },
    {
      name: "non-ASCII: the back end gets a byte offset, the shell a DEL per character",
      line: "$ kubectl get cm -l app=café",
      items: [item("app=caféteria")],
      keys: [],
      sent: { commandLine: "kubectl get cm -l app=café", cursorPosition: 27 },
      want: [`${DEL.repeat(8)}app=caféteria `],
    },
    {
      name: "a character outside the BMP is one DEL",
      line: "$ kubectl label po x e=😀",
      items: [item("e=😀😀")],
      keys: [],
      sent: { commandLine: "kubectl label po x e=😀", cursorPosition: 25 },
      want: [`${DEL.repeat(3)}e=😀😀 `],
    },
    {
      name: "no items and file completion: a Tab for the shell",
      line: "$ kubectl apply -f ",
      items: [],
      needsFileCompletion: true,
      keys: [],
      sent: { commandLine: "kubectl apply -f ", cursorPosition: 17 },
      want: ["\t"],
    },
    {
      name: "a name with a carriage return in it is never typed; the harmless one is",
      line: "$ kubectl get pods z",
      items: [item("zz\rtouch${IFS}PWNED\rx"), item("zebra")],
      keys: [],
      sent: { commandLine: "kubectl get pods z", cursorPosition: 18 },
      want: [`${DEL}zebra `],
    },
    {
      name: "nothing but names with controls (CR, ESC, C1, DEL): nothing is typed",
      line: "$ kubectl config use-context d",
      items: [item("dev\rtouch PWNED\rx"), item("d\x1b[201~touch PWNED\r"), item("d\u009d52;c;eA==\u009c"), item("d\x7f\x7f")],
      keys: [],
      sent: { commandLine: "kubectl config use-context d", cursorPosition: 28 },
      want: [],
    },
    {
      name: "the list holds only the names without controls",
      line: "$ kubectl get pods w",
      items: [item("w\u009d52;c;eA==\u009c"), item("web"), item("worker")],
      keys: ["Enter"],
      sent: { commandLine: "kubectl get pods w", cursorPosition: 18 },
      want: [`${DEL}web`],
    },
    {
      name: "a name with shell syntax in it is typed quoted, so nothing in it runs",
      line: "$ kubectl config use-context dev",
      items: [item("dev$(touch x)")],
      keys: [],
      sent: { commandLine: "kubectl config use-context dev", cursorPosition: 30 },
      want: [`${DEL.repeat(3)}'dev$(touch x)' `],
    },
    {
      name: "the list types the chosen name quoted",
      line: "$ kubectl config use-context q",
      items: [item("qa`touch y`"), item("q;touch z")],
      keys: ["Enter"],
      sent: { commandLine: "kubectl config use-context q", cursorPosition: 28 },
      want: [`${DEL}'qa\`touch y\`'`],
    },
    {
      name: "a word opened with a quote: the back end gets its value up to the first blank, the quote is typed over",
      line: "$ kubectl config use-context 'my c",
      items: [item("my ctx"), item("myself")],
      keys: [],
      sent: { commandLine: "kubectl config use-context my", cursorPosition: 29 },
      want: [`${DEL.repeat(5)}'my ctx' `],
    },
    {
      name: "a word opened with a double quote, completed to a name with a single quote",
      line: '$ kubectl config use-context "it',
      items: [item(`it's "q"`)],
      keys: [],
      sent: { commandLine: "kubectl config use-context it", cursorPosition: 29 },
      want: [`${DEL.repeat(3)}'it'\\''s "q"' `],
    },
    {
      name: "a word with an escaped blank",
      line: "$ kubectl config use-context my\\ c",
      items: [item("my ctx")],
      keys: [],
      sent: { commandLine: "kubectl config use-context my", cursorPosition: 29 },
      want: [`${DEL.repeat(5)}'my ctx' `],
    },
    {
      name: "no items and no file completion: nothing",
      line: "$ kubectl get zzz",
      items: [],
      keys: [],
      sent: { commandLine: "kubectl get zzz", cursorPosition: 15 },
      want: [],
    },
  ])("$name", async ({ line, items, needsFileCompletion, keys, sent, want }) => {
    expect(attemptCompletion(await target(line))).toBe(true);
    expect(bridge.callsOf("kubectl_get_completions")).toEqual([sent]);
    await answer({ items, needsFileCompletion: needsFileCompletion ?? false });
    for (const k of keys) expect(handleCompletionListKey(key(k), (d) => written.push(d))).toBe(false);
    expect(written).toEqual(want);
    expect(getAppState().terminalIsAutoCompleteListOpen).toBe(false);
  });

  it.each([
    { shell: "fish", want: `${DEL.repeat(2)}'it\\'s \\\\ $(x)' ` },
    { shell: "powershell", want: `${DEL.repeat(2)}'it''s \\ $(x)' ` },
  ] as const)("quotes for the terminal's own shell: $shell", async ({ shell, want }) => {
    attemptCompletion(await target("$ kubectl config use-context it", "t1", shell));
    await answer({ items: [item("it's \\ $(x)")] });
    expect(written).toEqual([want]);
  });

  it("hands Tab to the shell for a line that is no kubectl command", async () => {
    expect(attemptCompletion(await target("$ cat fi"))).toBe(false);
    appStore.setState({ enableKubectlAlias: false });
    expect(attemptCompletion(await target("$ ls | k get po"))).toBe(false);
    expect(answers.calls()).toBe(0);
  });

  it("a failed request logs and gives the Tab to the shell", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    attemptCompletion(await target("$ kubectl get po"));
    answers.reject("Failed to spawn kubectl: not found");
    await new Promise((r) => setTimeout(r, 0));
    expect(written).toEqual(["\t"]);
    expect(logged).toHaveBeenCalledWith("Autocomplete error:", expect.objectContaining({ message: "Failed to spawn kubectl: not found" }));
  });

  it("the list: opens at the cursor in the back end's order; typing narrows, Backspace restores, Escape leaves the typed text", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    await answer({ items: [item("pods"), item("podtemplates"), item("poddisruptionbudgets")] });
    let s = getAppState();
    expect(s.terminalIsAutoCompleteListOpen).toBe(true);
    expect(s.terminalAutocompleteTerminalId).toBe("t1");
    expect(s.terminalAutocompleteCursorRect).toEqual({ x: 10, y: 20, width: 8, height: 16 });
    expect(s.terminalAutocompleteFilteredData.map((i) => [i.option, i.isCurrent])).toEqual([
      ["pods", true],
      ["podtemplates", false],
      ["poddisruptionbudgets", false],
    ]);
    const write = (d: string) => written.push(d);
    handleCompletionListKey(key("t"), write);
    s = getAppState();
    expect(s.terminalAutocompleteFilteredData.map((i) => i.option)).toEqual(["podtemplates", "poddisruptionbudgets"]);
    handleCompletionListKey(key("ArrowUp"), write);
    expect(getAppState().terminalAutocompleteFilteredData.find((i) => i.isCurrent)?.option).toBe("poddisruptionbudgets");
    handleCompletionListKey(key("Backspace"), write);
    expect(getAppState().terminalAutocompleteFilteredData.map((i) => i.option)).toEqual(["pods", "podtemplates", "poddisruptionbudgets"]);
    handleCompletionListKey(key("t"), write);
    handleCompletionListKey(key("Escape"), write);
    expect(written).toEqual(["t", DEL, "t"]);
    expect(getAppState().terminalIsAutoCompleteListOpen).toBe(false);
  });

  it("Enter after typing erases the word and the typed filter", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    await answer({ items: [item("pods"), item("podtemplates")] });
    const write = (d: string) => written.push(d);
    handleCompletionListKey(key("t"), write);
    handleCompletionListKey(key("Enter"), write);
    expect(written).toEqual(["t", `${DEL.repeat(3)}podtemplates`]);
  });

  it("a filter that matches nothing closes the list", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    await answer({ items: [item("pods"), item("podtemplates")] });
    handleCompletionListKey(key("z"), () => undefined);
    expect(getAppState().terminalIsAutoCompleteListOpen).toBe(false);
  });

  it("Enter never types an entry with a control character, however it got into the list", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    await answer({ items: [item("pods"), item("podtemplates")] });
    const s = getAppState();
    s.setTerminalAutocompleteFilteredData([{ ...s.terminalAutocompleteFilteredData[0], option: "pods\rtouch PWNED\r" }]);
    expect(handleCompletionListKey(key("Enter"), (d) => written.push(d))).toBe(false);
    expect(written).toEqual([]);
    expect(getAppState().terminalIsAutoCompleteListOpen).toBe(false);
  });

  it("drops an answer that arrives after the user typed on in that terminal", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    noteTerminalInput("t1");
    await answer({ items: [item("pods")] });
    expect(written).toEqual([]);
  });

  it("typing in another terminal keeps the answer", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    noteTerminalInput("t2");
    await answer({ items: [item("pods")] });
    expect(written).toEqual([`${DEL}${DEL}pods `]);
  });

  it.each([
    { name: "the newer answer first", order: [1, 0] },
    { name: "the older answer first", order: [0, 1] },
  ])("drops the answer of an older Tab: $name", async ({ order }) => {
    const pending: ((v: unknown) => void)[] = [];
    bridge.script({ kubectl_get_completions: () => new Promise((resolve) => pending.push(resolve)) });
    const t = await target("$ kubectl get po");
    attemptCompletion(t);
    attemptCompletion(t);
    const results = [[item("podtemplates")], [item("pods")]];
    for (const i of order) {
      pending[i]({ items: results[i], directive: 0, needsFileCompletion: false });
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(written).toEqual([`${DEL}${DEL}pods `]);
  });

  it("only the terminal that asked drives the open list", async () => {
    attemptCompletion(await target("$ kubectl get po"));
    await answer({ items: [item("pods"), item("podtemplates")] });
    const other: TerminalKeyContext = {
      terminalId: "t2",
      completion: await target("$ ", "t2"),
      selection: () => "",
      selectAll: () => undefined,
      copy: () => undefined,
      paste: () => undefined,
    };
    expect(handleTerminalKey({ ...key("ArrowDown"), ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, other)).toBe(true);
    expect(handleTerminalKey({ ...key("Enter"), ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, other)).toBe(true);
    expect(written).toEqual([]);
    expect(getAppState().terminalIsAutoCompleteListOpen).toBe(true);
    expect(getAppState().terminalAutocompleteFilteredData[0].isCurrent).toBe(true);
  });
});
