// Registers the kubeconfig language support with the code-editor widget once
// per page: the YAML support with the kubeconfig schema (nothing fetched, its
// own completion off) and the kubeconfig completion provider. A reloaded
// module disposes the registrations it finds from an earlier load first.

import type * as Monaco from "monaco-editor";
import { configureYamlLanguage } from "../../bootstrap/monacoYamlCompat";
import { kubeconfigCompletions, type KubeconfigSuggestionKind } from "./completion";
import { kubeconfigSchema, kubeconfigSchemaFileMatch, kubeconfigSchemaUri } from "./schema";

type MonacoModule = typeof Monaco;

interface Registration {
  yaml: { dispose(): void } | null;
  completion: { dispose(): void };
}

const slotKey = "__quelmarKubeconfigLanguageSupport";

type Slot = { [slotKey]?: Registration };

let registered = false;

function kindOf(monaco: MonacoModule, kind: KubeconfigSuggestionKind): Monaco.languages.CompletionItemKind {
  const kinds = monaco.languages.CompletionItemKind;
  if (kind === "Reference") return kinds.Reference;
  if (kind === "EnumMember") return kinds.EnumMember;
  return kinds.Field;
}

export function kubeconfigCompletionProvider(monaco: MonacoModule): Monaco.languages.CompletionItemProvider {
  return {
    provideCompletionItems(model, position) {
      const suggestions = kubeconfigCompletions(model.uri.path, model.getValue(), position).map((s) => ({
        label: s.label,
        kind: kindOf(monaco, s.kind),
        insertText: s.insertText,
        detail: s.detail,
        documentation: s.documentation,
        range: s.range,
      }));
      return { suggestions };
    },
  };
}

export function registerKubeconfigLanguageSupport(monaco: MonacoModule): void {
  if (registered) return;
  registered = true;
  const slot = globalThis as unknown as Slot;
  const earlier = slot[slotKey];
  if (earlier) {
    earlier.yaml?.dispose();
    earlier.completion.dispose();
  }
  let yaml: Registration["yaml"] = null;
  try {
    yaml = configureYamlLanguage(monaco, {
      enableSchemaRequest: false,
      completion: false,
      hover: true,
      hoverSchemaSource: false,
      validate: true,
      schemas: [
        {
          uri: kubeconfigSchemaUri,
          fileMatch: [kubeconfigSchemaFileMatch],
          schema: kubeconfigSchema as never,
        },
      ],
    }) as unknown as Registration["yaml"];
  } catch (error) {
    console.error("Failed to configure the YAML language support:", error);
  }
  const completion = monaco.languages.registerCompletionItemProvider("yaml", kubeconfigCompletionProvider(monaco));
  slot[slotKey] = { yaml, completion };
}
