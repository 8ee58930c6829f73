// The settings dialog: a private draft of the settings mirror, edited in seven
// sections and written by Save or Apply in one back-end call with the proxy
// secrets.

import { Dialog } from "radix-ui";
import { Info, Keyboard, Settings as SettingsIcon, SquareTerminal, Wrench, X, CircleDot, FileCode } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { getBuildId, setDebugMode, toolsStatus } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { appVersion } from "../../ipc/shell";
import { getAppState, useAppStore } from "../../store/appStore";
import { ActionWheelSection, ShortcutsSection } from "../chrome/SettingsSections";
import { takeProxyCheckRan } from "../contexts/contextSwitching";
import type { ToolsStatus } from "../../ipc/terminalWire";
import { KubeconfigSettingsSlot } from "./KubeconfigSettingsSlot";
import {
  draftFrom,
  hasInvalidProxyHeaders,
  hasUnsavableSshTunnel,
  isDraftDirty,
  settingsErrorText,
  type SettingsDraft,
} from "./settingsDraft";
import { saveSettingsDraft } from "./settingsSave";
import type { SettingsSection, SettingsSectionType } from "../settings/settingsSlice";
import { TerminalSection } from "./TerminalSection";
import { SettingRow, bundledKubectlText, bundledSettingBlockedReason, type SetDraftField } from "./settingRows";
import "../settings/settings.css";

const navigation: { type: SettingsSectionType; label: string; icon: ReactNode; testId?: string }[] = [
  { type: "general", label: "General", icon: <SettingsIcon size={16} />, testId: "settings-section-general" },
  { type: "terminal", label: "Terminal", icon: <SquareTerminal size={16} />, testId: "settings-section-terminal" },
  { type: "kubeconfig", label: "Kubeconfig", icon: <FileCode size={16} />, testId: "settings-section-kubeconfig" },
  { type: "actionWheel", label: "Action wheel", icon: <CircleDot size={16} /> },
  { type: "tools", label: "Tools", icon: <Wrench size={16} />, testId: "settings-section-tools" },
  { type: "shortcuts", label: "Shortcuts", icon: <Keyboard size={16} /> },
  { type: "about", label: "About", icon: <Info size={16} />, testId: "settings-section-about" },
];

function GeneralSection({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
  const rows = [
    ["enableActionWheel", "Action wheel", "Ctrl + right-click opens a wheel of shells and panels.", "setting-action-wheel"],
    ["enableRbacViewer", "RBAC viewer", "Adds the RBAC viewer to the panel pickers.", "setting-rbac-viewer"],
    [
      "enableResourceExplorer",
      "Resource explorer",
      "Adds the resource explorer to the panel pickers to browse every resource kind, CRDs included.",
      "setting-resource-explorer",
    ],
    [
      "enableKeyboardShortcuts",
      "Keyboard shortcuts",
      "Shortcuts for changing the split and moving between cells. See Shortcuts for the list.",
      "setting-keyboard-shortcuts",
    ],
  ] as const;
  return (
    <section className="settings-section">
      <h3>Features</h3>
      {rows.map(([field, label, description, testId]) => (
        <SettingRow
          key={field}
          testId={testId}
          label={label}
          description={description}
          checked={draft[field]}
          onChange={(v) => setField(field, v)}
        />
      ))}
    </section>
  );
}

function AboutSection() {
  const [version, setVersion] = useState("");
  const [buildId, setBuildId] = useState<string | null>(null);
  const isDebugMode = useAppStore((s) => s.isDebugMode);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      (err: unknown) => console.error("Failed to resolve app version:", err),
    );
    getBuildId().then(
      (id) => live && setBuildId(id),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const toggleDebug = () => {
    const next = !getAppState().isDebugMode;
    getAppState().setIsDebugMode(next);
    setDebugMode({ enabled: next }).catch((err: unknown) =>
      getAppState().setAlert({ status: "error", message: `Could not update debug mode: ${errorText(err)}` }),
    );
  };
  return (
    <section className="settings-section">
      <h3>Version</h3>
      <div className="mono" data-testid="about-version">
        QuelmarIDE {version}
      </div>
      {buildId !== null && <div data-testid="about-build-id">Build {buildId}</div>}
      <hr className="settings-divider" />
      <h3>Diagnostics</h3>
      <SettingRow
        testId="setting-debug-mode"
        label="Debug mode"
        description="Show full error details in error dialogs and write debug-level logs."
        checked={isDebugMode}
        onChange={toggleDebug}
      />
    </section>
  );
}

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

function copyFromStore(): SettingsDraft {
  return draftFrom(getAppState());
}

export function SettingsDialog() {
  const openSection = useAppStore((s) => s.settingsOpenSection);
  const [draft, setDraft] = useState<SettingsDraft>(copyFromStore);
  const [baseline, setBaseline] = useState<SettingsDraft>(draft);
  const [isSaving, setIsSaving] = useState(false);
  const [shown, setShown] = useState<SettingsSection>({ type: "general" });
  const wasOpen = useRef(false);
  const pane = useRef<HTMLDivElement | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  useEffect(() => {
    if (openSection === null) {
      if (wasOpen.current && takeProxyCheckRan()) getAppState().requestProxySetup();
      wasOpen.current = false;
      return;
    }
    if (!wasOpen.current) {
      const fresh = copyFromStore();
      setDraft(fresh);
      setBaseline(fresh);
    }
    wasOpen.current = true;
    setShown(openSection);
  }, [openSection]);

  // A section change starts at the top: a scroll position kept from a longer section can lie past
  // the end of the new one, which then shows blank.
  useLayoutEffect(() => {
    if (pane.current) pane.current.scrollTop = 0;
  }, [shown.type]);

  const setField: SetDraftField = (field, value) => setDraft((d) => ({ ...d, [field]: value }));
  const dirty = isDraftDirty(draft, baseline);
  // Save and Apply wait while a proxy form shows an error.
  const invalidProxy =
    hasInvalidProxyHeaders(draft.savableKubernetesContextsSettings) ||
    hasUnsavableSshTunnel(draft.savableKubernetesContextsSettings, baseline.savableKubernetesContextsSettings);

  const close = () => {
    setDraft(baseline);
    getAppState().setSettingsOpenSection(null);
  };

  const save = async (closeAfter: boolean) => {
    if (isSaving) return;
    const saving = draft;
    setIsSaving(true);
    try {
      await saveSettingsDraft(saving, baseline);
      setBaseline(saving);
      // Edits made while the save ran stay in the draft.
      if (!isDraftDirty(draftRef.current, saving)) setDraft(saving);
      takeProxyCheckRan();
      if (closeAfter) getAppState().setSettingsOpenSection(null);
    } catch (err) {
      const verb = closeAfter ? "save" : "apply";
      console.error(`Failed to ${verb} settings:`, err);
      getAppState().setAlert({ status: "error", message: `Failed to ${verb} settings: ${settingsErrorText(err)}` });
    } finally {
      setIsSaving(false);
    }
  };

  const body = () => {
    switch (shown.type) {
      case "general":
        return <GeneralSection draft={draft} setField={setField} />;
      case "terminal":
        return <TerminalSection draft={draft} setField={setField} />;
      case "kubeconfig":
        return <KubeconfigSettingsSlot draft={draft} setField={setField} expandedContextKey={shown.expandedContextKey} />;
      case "actionWheel":
        return <ActionWheelSection pins={draft.actionWheelPins} onChange={(pins) => setField("actionWheelPins", pins)} />;
      case "tools":
        return <ToolsSection useBundledKubectl={draft.useBundledKubectl} />;
      case "shortcuts":
        return <ShortcutsSection />;
      case "about":
        return <AboutSection />;
    }
  };

  return (
    <Dialog.Root open={openSection !== null} onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog-content settings-dialog"
          data-testid="settings-dialog"
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          aria-describedby={undefined}
        >
          <div className="dialog-header">
            <Dialog.Title className="dialog-title">Settings</Dialog.Title>
            <Dialog.Close className="icon-button" aria-label="Close">
              <X size={16} />
            </Dialog.Close>
          </div>
          <div className="settings-body">
            <nav className="settings-nav">
              {navigation.map((entry) => (
                <button
                  key={entry.type}
                  type="button"
                  className={`settings-nav-entry${shown.type === entry.type ? " active" : ""}`}
                  data-testid={entry.testId}
                  onClick={() => setShown({ type: entry.type } as SettingsSection)}
                >
                  <span className="settings-nav-icon">{entry.icon}</span>
                  {entry.label}
                </button>
              ))}
            </nav>
            <div className="settings-pane" tabIndex={-1} ref={pane}>
              {body()}
            </div>
          </div>
          <div className="dialog-footer">
            <button type="button" className="small-button" disabled={isSaving} onClick={close}>
              Cancel
            </button>
            <button type="button" className="small-button" disabled={!dirty || invalidProxy} onClick={() => void save(false)}>
              {isSaving ? "Applying..." : "Apply"}
            </button>
            <button
              type="button"
              className="small-button primary"
              data-testid="settings-save"
              disabled={invalidProxy}
              onClick={() => void save(true)}
            >
              {isSaving ? "Saving..." : "Save"}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
