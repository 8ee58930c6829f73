// The settings dialog's "Terminal" section: the terminal switches and the
// shell-profile editor over the dialog's draft.

import { useEffect, useState } from "react";
import { toolsGetBundledKubectl } from "../../ipc/commands";
import { SettingRow, bundledKubectlText, bundledSettingBlockedReason, type SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";
import { ShellProfilesEditor } from "./ShellProfilesEditor";

function FeatureSwitches({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
  const [bundled, setBundled] = useState<string | null>(null);
  const [blocked, setBlocked] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    toolsGetBundledKubectl().then(
      (status) => {
        if (!live) return;
        setBundled(bundledKubectlText(status));
        setBlocked(bundledSettingBlockedReason(status));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <>
      <h3>Features</h3>
      <SettingRow
        testId="setting-kubectl-alias"
        label="Kubectl alias"
        description="Use k as an alias for kubectl. Takes effect in new terminals."
        checked={draft.enableKubectlAlias}
        onChange={(v) => setField("enableKubectlAlias", v)}
      />
      <SettingRow
        testId="setting-kubectl-autocomplete"
        label="Kubectl autocomplete"
        description="Quelmar's kubectl autocomplete. Takes effect immediately in all terminals."
        checked={draft.enableKubectlAutocomplete}
        onChange={(v) => setField("enableKubectlAutocomplete", v)}
      />
      <SettingRow
        testId="setting-use-bundled-kubectl"
        label="Use built-in kubectl when none is installed"
        description="Terminals and autocomplete fall back to the kubectl that ships with Quelmar. An installed kubectl always takes priority. Takes effect in new terminals."
        checked={draft.useBundledKubectl}
        onChange={(v) => setField("useBundledKubectl", v)}
        disabledReason={blocked}
      />
      {bundled !== null && (
        <div className="settings-help setting-subline" data-testid="setting-use-bundled-kubectl-version">
          {bundled}
        </div>
      )}
      <SettingRow
        label="Copy/Paste on right mouse click"
        description="Selecting text copies it, right-click pastes."
        checked={draft.enableCopyPasteOnRightClick}
        onChange={(v) => setField("enableCopyPasteOnRightClick", v)}
      />
      <SettingRow
        testId="setting-built-in-editor"
        label="Built-in editor"
        description="Open kubectl edit in Quelmar's editor. Takes effect in new terminals."
        checked={draft.enableBuiltInEditor}
        onChange={(v) => setField("enableBuiltInEditor", v)}
      />
    </>
  );
}

export function TerminalSection({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
  return (
    <section className="settings-section">
      <FeatureSwitches draft={draft} setField={setField} />
      <ShellProfilesEditor draft={draft} setField={setField} />
    </section>
  );
}
