import { describe, expect, it } from "vitest";
import {
  deleteProfile,
  emptyProfileForm,
  fileNameOfPath,
  mergeDetectedProfiles,
  parseEnvironmentText,
  profileFromForm,
  shellProfileLabel,
} from "./shellProfiles";
import type { ShellProfile } from "../../ipc/settingsWire";

const profile = (id: string, path: string, overrides: Partial<ShellProfile> = {}): ShellProfile => ({
  id,
  shellType: "bash",
  name: "Bash",
  executable: "bash",
  version: "",
  path,
  ...overrides,
});

describe("shell profiles", () => {
  it("keeps the ids of saved profiles for the same detected shells, path case aside", () => {
    const saved = [profile("X", "/bin/bash"), profile("Z", "/usr/bin/zsh", { shellType: "zsh" })];
    const detected = [profile("n1", "/BIN/bash", { version: "5.2" }), profile("n2", "/usr/bin/fish", { shellType: "fish" })];
    expect(mergeDetectedProfiles(detected, saved)).toEqual([
      profile("X", "/BIN/bash", { version: "5.2" }),
      profile("n2", "/usr/bin/fish", { shellType: "fish" }),
    ]);
    // one saved profile gives its id once
    expect(mergeDetectedProfiles([profile("a", "/bin/bash"), profile("b", "/bin/bash")], saved).map((p) => p.id)).toEqual(["X", "b"]);
  });

  it.each([
    { text: " A = 1 \nB\n=x\nA=2", env: { A: "2" } },
    { text: "   \n ", env: {} },
    { text: "K=a=b\n\nL=", env: { K: "a=b", L: "" } },
  ])("reads the environment text $text", ({ text, env }) => {
    expect(parseEnvironmentText(text)).toEqual(env);
  });

  it.each([
    ["/usr/bin/zsh", "zsh"],
    ["C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh"],
    [".bashrc", ".bashrc"],
    ["/opt/bin/nu.sh", "nu"],
  ])("the file name of %s is %s", (path, name) => {
    expect(fileNameOfPath(path)).toBe(name);
  });

  it("adds a profile from the form only with a path, naming it after the file", () => {
    expect(profileFromForm({ ...emptyProfileForm, path: "  " }, () => "id")).toBeNull();
    expect(profileFromForm({ ...emptyProfileForm, path: " /opt/bin/nu.sh ", workingDirectory: " " }, () => "id")).toEqual({
      id: "id",
      shellType: "bash",
      name: "nu",
      executable: "nu",
      version: "",
      path: "/opt/bin/nu.sh",
      environmentVariables: {},
    });
  });

  it("moves the default to the first remaining profile when it is deleted", () => {
    const list = [profile("a", "/a"), profile("b", "/b")];
    expect(deleteProfile(list, "a", "a")).toEqual({ profiles: [list[1]], defaultShellId: "b" });
    expect(deleteProfile(list, "a", "b")).toEqual({ profiles: [list[0]], defaultShellId: "a" });
    expect(deleteProfile([list[0]], "a", "a")).toEqual({ profiles: [], defaultShellId: null });
  });

  it("drops the WSL prefix from a WSL profile's label only", () => {
    expect(shellProfileLabel({ shellType: "wsl", name: "WSL: Ubuntu" })).toBe("Ubuntu");
    expect(shellProfileLabel({ shellType: "bash", name: "WSL: Ubuntu" })).toBe("WSL: Ubuntu");
  });
});
