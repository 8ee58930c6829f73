import { describe, expect, it } from "vitest";
// The permission sets the back end compiles in: "allow-<command in kebab case>".
import permissions from "../../../config/permissions.json";
import { commandCatalogue, grantedButUncalledCommands } from "../testing/catalogue";

const granted = new Set(
  permissions.sets.flatMap((set) =>
    set.permissions.filter((p) => p.startsWith("allow-")).map((p) => p.slice("allow-".length).replaceAll("-", "_")),
  ),
);

describe("the command catalogue against the permission sets", () => {
  it("grants every command the page calls", () => {
    expect(commandCatalogue.filter((cmd) => !granted.has(cmd))).toEqual([]);
  });

  it("names exactly the granted commands the page does not call", () => {
    const called = new Set<string>(commandCatalogue);
    expect([...granted].filter((cmd) => !called.has(cmd)).sort()).toEqual([...grantedButUncalledCommands].sort());
  });
});
