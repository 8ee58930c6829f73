import { describe, expect, it } from "vitest";
import { kubeconfigCompletions } from "./completion";

const modelPath = "/quelmar-kubeconfig/native-%2Fhome%2Fme%2F.kube%2Fconfig.yaml";

/** The text with "|" marking the cursor, and the cursor's position. */
function at(marked: string): [string, { lineNumber: number; column: number }] {
  const offset = marked.indexOf("|");
  const text = marked.slice(0, offset) + marked.slice(offset + 1);
  const before = text.slice(0, offset).split("\n");
  return [text, { lineNumber: before.length, column: before[before.length - 1].length + 1 }];
}

function complete(marked: string, path = modelPath) {
  const [text, cursor] = at(marked);
  return kubeconfigCompletions(path, text, cursor);
}

const head = `apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster:
    server: https://prod
- name: stage
  cluster: {server: https://stage}
- name: prod
users:
- name: admin
`;

describe("reference values", () => {
  it.each([
    [
      "a cluster inside contexts",
      `${head}contexts:\n- name: c\n  context:\n    cluster: |`,
      ["prod", "stage", "prod"],
      "cluster defined in this file",
    ],
    [
      "a cluster in kubectl's layout",
      `${head}contexts:\n- context:\n    cluster: |\n    user: admin\n  name: c`,
      ["prod", "stage", "prod"],
      "cluster defined in this file",
    ],
    ["a user on the dash line", `${head}contexts:\n- user: a|dm`, ["admin"], "user defined in this file"],
    ["the current context", `${head}contexts:\n- name: c1\n- name: c2\ncurrent-context: |`, ["c1", "c2"], "context defined in this file"],
  ])("%s", (_name, marked, labels, detail) => {
    const items = complete(marked);
    expect(items.map((i) => i.label)).toEqual(labels);
    expect(items.every((i) => i.kind === "Reference" && i.detail === detail && i.insertText === i.label)).toBe(true);
  });

  it("replaces the whole value of the line", () => {
    const [item] = complete(`${head}contexts:\n- user: a|dm  `);
    const line = head.split("\n").length + 1;
    expect(item.range).toEqual({ startLineNumber: line, startColumn: 9, endLineNumber: line, endColumn: 14 });
  });

  it.each([
    ["under another top-level key", `${head}  cluster: |`],
    ["before the colon", `${head}contexts:\n- name: c\n  context:\n    clus|ter: prod`],
  ])("offers no names %s", (_name, marked) => {
    expect(complete(marked).filter((i) => i.kind === "Reference")).toEqual([]);
  });
});

describe("enumerated and boolean values", () => {
  it.each([
    ["apiVersion", "apiVersion: |", ["v1"]],
    ["a boolean", `${head.split("- name: stage")[0]}    insecure-skip-tls-verify: |`, ["true", "false"]],
    ["an exec enum", "users:\n- name: u\n  user:\n    exec:\n      interactiveMode: I|", ["Never", "IfAvailable", "Always"]],
    ["a plain string", "clusters:\n- name: a\n  cluster:\n    server: |", []],
    ["an unknown key", "foo: |", []],
  ])("%s", (_name, marked, labels) => {
    const items = complete(marked);
    expect(items.map((i) => i.label)).toEqual(labels);
    expect(items.every((i) => i.kind === "EnumMember")).toBe(true);
  });
});

describe("keys", () => {
  it("offers the cluster fields its map does not hold yet, each as key and colon", () => {
    const items = complete("clusters:\n- name: a\n  cluster:\n    server: https://a\n    |\n    proxy-url: http://p\n- name: b\n");
    const labels = items.map((i) => i.label);
    expect(labels).toContain("certificate-authority");
    expect(labels).not.toContain("server");
    expect(labels).not.toContain("proxy-url");
    expect(labels).not.toContain("name");
    const ca = items.find((i) => i.label === "certificate-authority")!;
    expect(ca).toMatchObject({
      kind: "Field",
      insertText: "certificate-authority: ",
      detail: "string",
      documentation: "Path to a certificate file for the certificate authority.",
      range: { startLineNumber: 5, startColumn: 5, endLineNumber: 5, endColumn: 5 },
    });
    expect(items.find((i) => i.label === "insecure-skip-tls-verify")?.detail).toBe("boolean");
  });

  it.each([
    [
      "top level, in schema order",
      "apiVersion: v1\n|",
      ["clusters", "contexts", "current-context", "extensions", "kind", "preferences", "users"],
    ],
    ["an entry after its dash", "users:\n- |", ["name", "user"]],
    ["a second key of an entry", "users:\n- name: a\n  u|", ["user"]],
    ["inside a context", "contexts:\n- name: a\n  context:\n    cluster: x\n    |", ["extensions", "namespace", "user"]],
    ["under a key the schema lacks", "bogus:\n  |", []],
  ])("%s", (_name, marked, labels) => {
    expect(complete(marked).map((i) => i.label)).toEqual(labels);
  });

  it("inserts the key alone before an existing colon and replaces what was typed", () => {
    const [item] = complete("users:\n- name: a\n  us|: x").filter((i) => i.label === "user");
    expect(item.insertText).toBe("user");
    expect(item.range).toEqual({ startLineNumber: 3, startColumn: 3, endLineNumber: 3, endColumn: 5 });
  });

  it("skips comments when it looks for the enclosing keys and siblings", () => {
    const labels = complete("# clusters:\npreferences:\n  # colors: true\n  |").map((i) => i.label);
    expect(labels).toEqual(["colors", "extensions"]);
  });
});

it("offers nothing outside the kubeconfig editor's models", () => {
  expect(complete("apiVersion: |", "/quelmar-edit/abc.yaml")).toEqual([]);
  expect(complete("users:\n- |", "/other/quelmar-kubeconfig/x.yaml")).toEqual([]);
});
