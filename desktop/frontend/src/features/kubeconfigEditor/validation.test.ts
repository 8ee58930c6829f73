import { describe, expect, it, vi } from "vitest";
import { checkKubeconfigText, runKubeconfigValidation, type KubeconfigProblem } from "./validation";

const valid = `apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster:
    server: https://prod:6443
    certificate-authority: certs/ca.crt
users:
- name: admin
  user:
    client-key: /keys/admin.key
    client-certificate: " "
contexts:
- name: prod-admin
  context:
    cluster: prod
    user: admin
current-context: prod-admin
`;

/** The text each problem covers, with its message. */
function marked(text: string, problems: KubeconfigProblem[]): [string, string][] {
  return problems.map((p) => [text.slice(p.startOffset, p.endOffset), p.message]);
}

describe("save-blocking checks", () => {
  it.each([
    ["a valid file", valid, null],
    ["two documents", `${valid}---\napiVersion: v1\nkind: Config\n`, "syntax"],
    ["a broken flow map", valid.replace("server: https://prod:6443", "server: {https://prod"), "syntax"],
    ["no kind", valid.replace("kind: Config\n", ""), "missingRequired"],
    ["a blank apiVersion", valid.replace("apiVersion: v1", "apiVersion: ' '"), "missingRequired"],
    ["not a map at all", "- a\n- b\n", "missingRequired"],
    ["a context without user", valid.replace("    user: admin\n", ""), "structure"],
    ["a cluster without its cluster map", valid.replace(/ {2}cluster:\n {4}server: .*\n {4}certificate-authority: .*\n/, ""), "structure"],
    ["an exec plugin with a blank command", valid.replace("    client-key: /keys/admin.key", "    exec:\n      command: ''"), "structure"],
    ["a context naming no cluster", valid.replace("cluster: prod\n", "cluster: staging\n"), "crossRef"],
    ["a current-context naming no context", valid.replace("current-context: prod-admin", "current-context: dev"), "crossRef"],
    ["an empty current-context", valid.replace("current-context: prod-admin", "current-context:"), null],
    // A missing field outranks a broken reference.
    [
      "missing kind and a broken reference",
      valid.replace("kind: Config\n", "").replace("user: admin\n", "user: ghost\n"),
      "missingRequired",
    ],
  ])("%s", (_name, text, reason) => {
    expect(checkKubeconfigText(text).saveBlockReason).toBe(reason);
  });

  it("marks syntax errors over at least one character and skips the other checks", () => {
    const text = `${valid}---\nkind: Config\n`;
    const checks = checkKubeconfigText(text);
    expect(checks.syntax).toHaveLength(1);
    expect(checks.syntax[0].startOffset).toBe(valid.length);
    expect(checks.syntax[0].endOffset).toBeGreaterThan(checks.syntax[0].startOffset);
    expect(checks.crossRefs).toEqual([]);
    expect(checks.files).toEqual([]);
  });
});

describe("cross references", () => {
  it("reports duplicates per list, then references in item order, then the current context", () => {
    const text = `apiVersion: v1
kind: Config
clusters:
- name: a
  cluster: {server: https://a}
- name: a
  cluster: {server: https://b}
users:
- name: u
- name: u
contexts:
- name: c1
  context: {cluster: nope, user: nobody}
- name: c1
  context: {cluster: a, user: u}
- name: ""
  context: {cluster: "", user: u}
current-context: gone
`;
    expect(marked(text, checkKubeconfigText(text).crossRefs)).toEqual([
      ["a", "Duplicate cluster name 'a'"],
      ["u", "Duplicate user name 'u'"],
      ["c1", "Duplicate context name 'c1'"],
      ["nope", "Context references cluster 'nope' which is not defined in clusters"],
      ["nobody", "Context references user 'nobody' which is not defined in users"],
      ['""', "Context references cluster '' which is not defined in clusters"],
      ["gone", "current-context 'gone' does not match any context name"],
    ]);
    // the later of two equal names is the one marked
    const dup = checkKubeconfigText(text).crossRefs[0];
    expect(dup.startOffset).toBe(text.indexOf("- name: a", text.indexOf("- name: a") + 1) + "- name: ".length);
  });

  it("reads numbers and booleans as their text and ignores non-scalar names", () => {
    const text = `apiVersion: v1
kind: Config
clusters:
- name: 42
  cluster: {}
- name: [x]
  cluster: {}
contexts:
- name: true
  context: {cluster: 42, user: admin}
users:
- name: admin
current-context: "true"
`;
    expect(marked(text, checkKubeconfigText(text).crossRefs)).toEqual([]);
  });
});

describe("the validation run", () => {
  const source = { type: "native" as const, path: "/home/me/.kube/config" };

  function run(
    text: string,
    options: {
      isWsl?: boolean;
      checkPaths?: (paths: string[]) => Promise<{ path: string; exists: boolean }[]>;
      isLatest?: () => boolean;
    } = {},
  ) {
    const setSaveBlockReason = vi.fn();
    const setMarkers = vi.fn();
    const checkPaths = vi.fn(async (_s: unknown, paths: string[]) =>
      options.checkPaths ? options.checkPaths(paths) : paths.map((p) => ({ path: p, exists: p.startsWith("/") === false })),
    );
    const done = runKubeconfigValidation({
      text,
      source,
      isWsl: options.isWsl ?? false,
      setSaveBlockReason,
      checkPaths,
      isLatest: options.isLatest ?? (() => true),
      setMarkers,
    });
    return { done, setSaveBlockReason, setMarkers, checkPaths };
  }

  it("asks once for every named file and warns, without blocking, about the missing ones", async () => {
    const text = valid.replace("cluster: prod\n", "cluster: nope\n");
    const r = run(text);
    expect(r.setSaveBlockReason).toHaveBeenCalledWith("crossRef");
    await r.done;
    expect(r.checkPaths).toHaveBeenCalledTimes(1);
    expect(r.checkPaths.mock.calls[0][1]).toEqual(["certs/ca.crt", "/keys/admin.key"]);
    const markers = r.setMarkers.mock.calls[0][0] as KubeconfigProblem[];
    expect(marked(text, markers)).toEqual([
      ["nope", "Context references cluster 'nope' which is not defined in clusters"],
      ["/keys/admin.key", "File not found: '/keys/admin.key'"],
    ]);
    expect(markers.map((m) => m.severity)).toEqual(["error", "warning"]);
  });

  it.each([
    ["a WSL file", { isWsl: true }],
    ["a syntax error", {}, "key: [\n"],
  ])("does not check files for %s", async (_name, options, text = valid) => {
    const r = run(text, options);
    await r.done;
    expect(r.checkPaths).not.toHaveBeenCalled();
    expect(r.setMarkers).toHaveBeenCalledWith([]);
  });

  it("ignores a failed file check and lets only the latest run write markers", async () => {
    const failed = run(valid, { checkPaths: () => Promise.reject(new Error("gone")) });
    await failed.done;
    expect(failed.setMarkers).toHaveBeenCalledWith([]);

    const stale = run(valid, { isLatest: () => false });
    await stale.done;
    expect(stale.setSaveBlockReason).toHaveBeenCalledWith(null);
    expect(stale.setMarkers).not.toHaveBeenCalled();
  });
});
