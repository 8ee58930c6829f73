// The settings dialog's Tools section: which kubectl new terminals run, and
// the built-in kubectl with its switch, shown read only here.

import { useEffect, useState } from "react";
import { toolsStatus } from "../../ipc/commands";
import type { ToolsStatus } from "../../ipc/terminalWire";
import { SettingRow, bundledKubectlText, bundledSettingBlockedReason } from "./settingRows";

const bundledSettingLabel = "Use built-in kubectl when none is installed";

/** Which kubectl a new terminal runs, from the status and the draft's fallback switch. */
function terminalKubectlText(status: ToolsStatus, useBundledKubectl: boolean): string {
  if (status.pathKubectl) return "New terminals run this kubectl:";
  if (status.bundledKubectl.available && useBundledKubectl) return "No kubectl is on the PATH; new terminals run the built-in kubectl.";
  if (status.bundledKubectl.available) {
    return `No kubectl is on the PATH, and "${bundledSettingLabel}" is off in the Terminal settings, so new terminals have none.`;
  }
  return "No kubectl is on the PATH, so new terminals have none. Install kubectl to use it in terminals.";
}

export function ToolsSection({ useBundledKubectl }: { useBundledKubectl: boolean }) {
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  useEffect(() => {
    let live = true;
    toolsStatus().then(
      (s) => live && setStatus(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const onPath = status?.pathKubectl ?? null;
  const bundled = status?.bundledKubectl ?? null;
  const blocked = bundledSettingBlockedReason(bundled);
  return (
    <section className="settings-section">
      <h3>Command-line tools</h3>
      {bundled?.available && (
        <p className="settings-help" data-testid="tools-kubectl-license">
          kubectl is open-source software from the Kubernetes project, licensed under the Apache License 2.0. See Help {"->"} Open-source
          licenses for its license and notices.
        </p>
      )}
      {status && (
        <div className="tools-block" data-testid="tools-path-kubectl">
          <div className="setting-label">kubectl in terminals</div>
          <div data-testid="tools-path-kubectl-status">{terminalKubectlText(status, useBundledKubectl)}</div>
          {onPath && (
            <>
              <div className="mono tools-path" data-testid="tools-path-kubectl-path">
                {onPath.path}
              </div>
              {onPath.version !== null && (
                <pre className="mono tools-version" data-testid="tools-path-kubectl-version">
                  {onPath.version}
                </pre>
              )}
              {onPath.versionProblem !== null && (
                <div className="settings-help" data-testid="tools-path-kubectl-problem">
                  kubectl version --client: {onPath.versionProblem}
                </div>
              )}
              <div className="settings-help">
                Found on the PATH new terminals start with; your shell&apos;s start-up files may change it.
              </div>
            </>
          )}
        </div>
      )}
      <div className="tools-block" data-testid="tools-bundled-kubectl">
        <div className="setting-label">kubectl (built-in)</div>
        {bundled && <div data-testid="tools-bundled-kubectl-status">{bundledKubectlText(bundled)}</div>}
        {bundled && !bundled.available && bundled.absentReason && (
          <div className="settings-help" data-testid="tools-bundled-kubectl-reason">
            {bundled.absentReason}
          </div>
        )}
        {bundled?.available && (
          <div className="settings-help">
            Ships with Quelmar. Native terminals and autocomplete use it when no kubectl is installed. Turn it on or off in the Terminal
            settings.
          </div>
        )}
        {bundled && (
          <SettingRow
            testId="tools-use-bundled-kubectl"
            label={bundledSettingLabel}
            description="Set in the Terminal settings; shown here read only."
            checked={useBundledKubectl}
            onChange={() => undefined}
            disabledReason={blocked ?? "Turn it on or off in the Terminal settings."}
          />
        )}
      </div>
    </section>
  );
}
