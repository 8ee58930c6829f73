import { beforeEach, expect, it, vi } from "vitest";

const configure = vi.fn();
vi.mock("../../bootstrap/monacoYamlCompat", () => ({ configureYamlLanguage: (...args: unknown[]) => configure(...args) }));

const kinds = { Reference: 17, EnumMember: 19, Field: 3 };

function fakeMonaco() {
  return {
    languages: { CompletionItemKind: kinds, registerCompletionItemProvider: vi.fn(() => ({ dispose: vi.fn() })) },
  };
}

beforeEach(() => {
  vi.resetModules();
  configure.mockReset();
});

it("configures the YAML support with the schema once, and disposes what an earlier load left", async () => {
  const earlier = { yaml: { dispose: vi.fn() }, completion: { dispose: vi.fn() } };
  (globalThis as Record<string, unknown>).__quelmarKubeconfigLanguageSupport = earlier;
  configure.mockReturnValue({ dispose: vi.fn() });
  const { registerKubeconfigLanguageSupport } = await import("./languageSupport");
  const monaco = fakeMonaco();
  registerKubeconfigLanguageSupport(monaco as never);
  registerKubeconfigLanguageSupport(monaco as never);
  expect(earlier.yaml.dispose).toHaveBeenCalledOnce();
  expect(earlier.completion.dispose).toHaveBeenCalledOnce();
  expect(configure).toHaveBeenCalledOnce();
  expect(configure.mock.calls[0][1]).toMatchObject({
    enableSchemaRequest: false,
    completion: false,
    hoverSchemaSource: false,
    schemas: [{ uri: "quelmar://schemas/kubeconfig.json", fileMatch: ["**/quelmar-kubeconfig/*.yaml"] }],
  });
  expect(monaco.languages.registerCompletionItemProvider).toHaveBeenCalledOnce();
  expect(monaco.languages.registerCompletionItemProvider.mock.calls[0]).toContain("yaml");
});

it("registers the completion all the same when the YAML support fails, and completes only kubeconfig models", async () => {
  configure.mockImplementation(() => {
    throw new Error("no worker");
  });
  const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
  const { registerKubeconfigLanguageSupport } = await import("./languageSupport");
  const monaco = fakeMonaco();
  registerKubeconfigLanguageSupport(monaco as never);
  expect(error).toHaveBeenCalled();
  const provider = (monaco.languages.registerCompletionItemProvider.mock.calls[0] as unknown[])[1] as {
    provideCompletionItems: (model: unknown, position: unknown) => { suggestions: { label: string; kind: number }[] };
  };
  const model = (path: string) => ({ uri: { path }, getValue: () => "apiVersion: " });
  const at = { lineNumber: 1, column: 13 };
  expect(provider.provideCompletionItems(model("/quelmar-kubeconfig/native-x.yaml"), at).suggestions).toEqual([
    expect.objectContaining({ label: "v1", kind: kinds.EnumMember }),
  ]);
  expect(provider.provideCompletionItems(model("/1"), at).suggestions).toEqual([]);
});
