// Which background worker serves a code-editor language.

export type WorkerKind = "json" | "css" | "html" | "typescript" | "yaml" | "editor";

export function workerKindFor(label: string): WorkerKind {
  switch (label) {
    case "json":
      return "json";
    case "css":
    case "scss":
    case "less":
      return "css";
    case "html":
    case "handlebars":
    case "razor":
      return "html";
    case "typescript":
    case "javascript":
      return "typescript";
    case "yaml":
      return "yaml";
    default:
      return "editor";
  }
}
