import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { bashProfile, healthyBackend, kvelmStateFilePath, snapshotKubeconfigPath } from "../../testing/scenarios";
import { fakeAttach } from "../../testing/terminal";
import type { ShellProfile } from "../../ipc/settingsWire";
import { createTerminalPanel } from "./createTerminalPanel";
import { buildLaunchCommand, pageToken, terminalNameFromCommand } from "./launch";

const profile = (shellType: ShellProfile["shellType"], path: string, extra: Partial<ShellProfile> = {}): ShellProfile => ({
  ...bashProfile,
  id: shellType,
  name: shellType,
  shellType,
  path,
  ...extra,
});

const bashExec = (path: string) =>
  `exec ${path} --rcfile <(echo -e 'if [ -f /etc/bash.bashrc ]; then . /etc/bash.bashrc; fi\\nif [ -f ~/.bashrc ]; then . ~/.bashrc; fi\\nalias k=kubectl') -i`;

describe("launch commands", () => {
  it.each([
    { shell: "none", p: null, alias: true, want: { command: "/bin/bash", args: ["-c", bashExec("'/bin/bash'")] } },
    { shell: "none", p: null, alias: false, want: { command: "/bin/bash", args: [] } },
    {
      shell: "bash",
      p: profile("bash", "/usr/bin/bash"),
      alias: true,
      want: { command: "/usr/bin/bash", args: ["-c", bashExec("'/usr/bin/bash'")] },
    },
    { shell: "zsh", p: profile("zsh", "/usr/bin/zsh"), alias: true, want: { command: "/usr/bin/zsh", args: [] } },
    {
      shell: "fish",
      p: profile("fish", "/usr/bin/fish"),
      alias: true,
      want: { command: "/usr/bin/fish", args: ["-C", "alias k kubectl"] },
    },
    { shell: "fish", p: profile("fish", "/usr/bin/fish"), alias: false, want: { command: "/usr/bin/fish", args: [] } },
    {
      shell: "pwsh",
      p: profile("powershell", "/usr/bin/pwsh"),
      alias: true,
      // "Set-Alias -Name k -Value kubectl" as UTF-16LE
      want: {
        command: "/usr/bin/pwsh",
        args: ["-NoExit", "-EncodedCommand", "UwBlAHQALQBBAGwAaQBhAHMAIAAtAE4AYQBtAGUAIABrACAALQBWAGEAbAB1AGUAIABrAHUAYgBlAGMAdABsAA=="],
      },
    },
    { shell: "pwsh", p: profile("powershell", "/usr/bin/pwsh"), alias: false, want: { command: "/usr/bin/pwsh", args: [] } },
    {
      shell: "wsl",
      p: profile("wsl", "wsl.exe", { distribution: "Ubuntu" }),
      alias: false,
      want: { command: "wsl.exe", args: ["-d", "Ubuntu"] },
    },
  ])("$shell, alias $alias", ({ p, alias, want }) => {
    expect(buildLaunchCommand(p, alias)).toEqual(want);
  });

  it("a WSL shell with the alias decodes its rc file in the distribution", () => {
    const { args } = buildLaunchCommand(profile("wsl", "wsl.exe"), true);
    expect(args.slice(0, 3)).toEqual(["--", "bash", "-c"]);
    const b64 = /^echo '([^']+)' \| base64 -d > \/tmp\/\.quelmar_rc && exec bash --rcfile \/tmp\/\.quelmar_rc -i$/.exec(args[3])![1];
    expect(atob(b64)).toBe(
      "if [ -f /etc/profile ]; then . /etc/profile; fi\nif [ -f /etc/bash.bashrc ]; then . /etc/bash.bashrc; fi\nif [ -f ~/.bashrc ]; then . ~/.bashrc; fi\nalias k=kubectl\n",
    );
  });

  describe("the bash line in a real bash", () => {
    let dir: string;
    beforeEach(() => {
      dir = mkdtempSync(join(tmpdir(), "launch-"));
    });
    afterEach(() => rmSync(dir, { recursive: true, force: true }));

    const run = (path: string) => {
      const { command, args } = buildLaunchCommand(profile("bash", path), true);
      return spawnSync("/bin/bash", args.length ? args : [], {
        input: "alias k\nexit\n",
        env: { HOME: dir, PATH: "/usr/bin:/bin" },
        encoding: "utf8",
        argv0: command,
      });
    };

    it("gets the alias k and stays interactive, for a path with a quote in it", () => {
      const path = join(dir, "it's bash");
      symlinkSync("/bin/bash", path);
      const out = run(path);
      expect(out.stdout).toContain("alias k='kubectl'");
    });

    it.each(['"', "$", "`"])("runs nothing that a %s in the profile path spells", (mark) => {
      const marker = join(dir, "ran");
      const path =
        mark === '"' ? `${dir}/x" <(touch ${marker}) "` : mark === "$" ? `${dir}/x$(touch ${marker})` : `${dir}/x\`touch ${marker}\``;
      run(path);
      expect(existsSync(marker)).toBe(false);
    });
  });

  it.each([
    ["/bin/bash", "Bash"],
    ["C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "Powershell"],
    ["pwsh.EXE", "Pwsh"],
    ["zsh", "Zsh"],
  ])("names the panel after %s: %s", (command, want) => {
    expect(terminalNameFromCommand(command)).toBe(want);
  });
});

describe("createTerminalPanel", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = new MockBridge({
      ...healthyBackend(),
      shell_prepare_zsh_alias_dir: () => ({ dir: "/data/shell-integration/zsh", userZdotdir: "/home/dev/.zsh" }),
      resolve_kubeconfig_for_wsl: (a) => `/mnt/c${String(a.windowsPath)}`,
    }).install();
    appStore.setState({ enableKubectlAlias: true, enableBuiltInEditor: true, useBundledKubectl: false, shellProfiles: [] });
  });

  const spawned = () => {
    const calls = bridge.callsOf("pty_spawn");
    expect(calls).toHaveLength(1);
    return calls[0] as { file: string; args: string[]; env: Record<string, string>; [k: string]: unknown };
  };
  const base = { KUBECONFIG: snapshotKubeconfigPath, KVELM_TOKEN: pageToken, KVELM_STATE_FILE: kvelmStateFilePath };

  it.each([
    { name: "no profile", p: null, env: base },
    {
      name: "bash",
      p: profile("bash", "/bin/bash", { environmentVariables: { FOO: "1", KUBECONFIG: "/elsewhere" } }),
      env: { ...base, FOO: "1" },
    },
    {
      name: "zsh with its own ZDOTDIR",
      p: profile("zsh", "/usr/bin/zsh", { environmentVariables: { ZDOTDIR: "/home/dev/own" } }),
      env: { ...base, ZDOTDIR: "/data/shell-integration/zsh", QUELMAR_USER_ZDOTDIR: "/home/dev/own" },
    },
    {
      name: "zsh without one",
      p: profile("zsh", "/usr/bin/zsh"),
      env: { ...base, ZDOTDIR: "/data/shell-integration/zsh", QUELMAR_USER_ZDOTDIR: "/home/dev/.zsh" },
    },
    { name: "fish", p: profile("fish", "/usr/bin/fish"), env: base },
    { name: "pwsh", p: profile("powershell", "/usr/bin/pwsh"), env: base },
    {
      name: "wsl with a distribution",
      p: profile("wsl", "wsl.exe", { distribution: "Ubuntu" }),
      env: { ...base, KUBECONFIG: `/mnt/c${snapshotKubeconfigPath}`, KVELM_STATE_FILE: `/mnt/c${kvelmStateFilePath}` },
    },
  ])("environment: $name", async ({ p, env }) => {
    const panel = await createTerminalPanel(p, fakeAttach());
    const args = spawned();
    expect(args.env).toEqual(env);
    expect(args).toMatchObject({
      cols: 80,
      rows: 24,
      name: null,
      terminalId: panel.id,
      enableBuiltInEditor: true,
      useBundledKubectl: false,
      distribution: p?.distribution ?? null,
    });
    expect(args.file).toBe(buildLaunchCommand(p, true).command);
    expect(panel).toMatchObject({ isReady: true, isCreating: false, ptyPid: 1, name: p?.name ?? "Bash" });
    expect(panel.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("hands kvelm the profile names, and every terminal of the page the same token", async () => {
    appStore.setState({ shellProfiles: [profile("bash", "/bin/bash"), profile("zsh", "/usr/bin/zsh")] });
    await createTerminalPanel(null, fakeAttach());
    await createTerminalPanel(null, fakeAttach());
    const [a, b] = bridge.callsOf("pty_spawn") as { env: Record<string, string> }[];
    expect(JSON.parse(atob(a.env.KVELM_SHELLS))).toEqual(["bash", "zsh"]);
    expect(pageToken).toMatch(/^[0-9a-f]{32}$/);
    expect(b.env.KVELM_TOKEN).toBe(a.env.KVELM_TOKEN);
  });

  it("starts zsh with its own files when the alias directory cannot be made", async () => {
    bridge.fail("shell_prepare_zsh_alias_dir", "Failed to create zsh integration dir: denied");
    bridge.fail("get_kvelm_state_file_path", "Failed to get app local data dir: none");
    await createTerminalPanel(profile("zsh", "/usr/bin/zsh", { environmentVariables: { ZDOTDIR: "/home/dev/own" } }), fakeAttach());
    expect(spawned().env).toEqual({ KUBECONFIG: snapshotKubeconfigPath, KVELM_TOKEN: pageToken, ZDOTDIR: "/home/dev/own" });
  });

  it.each([
    { name: "no snapshot path", prepare: (b: MockBridge) => b.fail("get_snapshot_kubeconfig_path", "no dir"), spawns: 0, kills: [] },
    { name: "pty_spawn fails", prepare: (b: MockBridge) => b.fail("pty_spawn", "openpty: no devices"), spawns: 1, kills: [] },
  ])("fails with the one message: $name", async ({ prepare, spawns, kills }) => {
    prepare(bridge);
    await expect(createTerminalPanel(null, fakeAttach())).rejects.toThrow(/^Failed to start shell$/);
    expect(bridge.callsOf("pty_spawn")).toHaveLength(spawns);
    expect(bridge.callsOf("pty_kill")).toEqual(kills);
  });

  it("ends the session when the widget cannot be set up after the spawn", async () => {
    const attach = () => Promise.reject(new Error("no WebGL, no canvas"));
    await expect(createTerminalPanel(null, attach)).rejects.toThrow(/^Failed to start shell$/);
    expect(bridge.callsOf("pty_kill")).toEqual([{ pid: 1 }]);
  });
});
