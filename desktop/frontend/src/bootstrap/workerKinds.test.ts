import { describe, expect, it } from "vitest";
import { workerKindFor } from "./workerKinds";

describe("code-editor worker by language", () => {
  it.each([
    ["json", "json"],
    ["css", "css"],
    ["scss", "css"],
    ["less", "css"],
    ["html", "html"],
    ["handlebars", "html"],
    ["razor", "html"],
    ["typescript", "typescript"],
    ["javascript", "typescript"],
    ["yaml", "yaml"],
    ["markdown", "editor"],
    ["editorWorkerService", "editor"],
  ])("%s uses the %s worker", (label, kind) => {
    expect(workerKindFor(label)).toBe(kind);
  });
});
