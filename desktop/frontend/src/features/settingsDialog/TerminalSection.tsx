// The settings dialog's "Terminal" section: the terminal switches and the
// shell-profile editor over the dialog's draft.

import { AlertDialog } from "radix-ui";
import { ChevronDown, ChevronRight, Pencil, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import {
  settingsGetAvailableShells,
  settingsGetDefaultShell,
  settingsGetShellPath,
  settingsGetWslDistributions,
  toolsGetBundledKubectl,
} from "../../ipc/commands";
import { SettingRow, bundledKubectlText, bundledSettingBlockedReason, type SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";
import {
  deleteProfile,
  emptyProfileForm,
  environmentText,
  mergeDetectedProfiles,
  parseEnvironmentText,
  profileFromForm,
  shellTypeLabels,
  shellTypes,
  type ProfileForm,
} from "../settings/shellProfiles";
import type { ShellProfile, ShellType } from "../../ipc/settingsWire";

const newProfileId = "__new__";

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

function formOf(profile: ShellProfile): ProfileForm {
  return {
    shellType: profile.shellType,
    name: profile.name,
    path: profile.path,
    workingDirectory: profile.workingDirectory ?? "",
    environment: environmentText(profile.environmentVariables),
    distribution: profile.distribution ?? "",
  };
}

function ProfileFormView({
  form,
  isNew,
  distributions,
  onChange,
  onAdd,
  onCancel,
}: {
  form: ProfileForm;
  isNew: boolean;
  distributions: string[];
  onChange: (form: ProfileForm) => void;
  onAdd?: () => void;
  onCancel?: () => void;
}) {
  const field = (key: keyof ProfileForm) => (e: { target: { value: string } }) => onChange({ ...form, [key]: e.target.value });
  return (
    <div className="profile-form" data-testid={isNew ? "shell-profile-new-form" : "shell-profile-form"}>
      <label>
        Shell Type *
        <select
          value={form.shellType}
          disabled={!isNew}
          data-testid="shell-profile-type"
          onChange={(e) => onChange({ ...form, shellType: e.target.value as ShellType })}
        >
          {shellTypes.map((t) => (
            <option key={t} value={t}>
              {shellTypeLabels[t]}
            </option>
          ))}
        </select>
      </label>
      {!isNew && <div className="settings-help">Shell type cannot be changed after creation</div>}
      <label>
        Name
        <input data-testid="shell-profile-name" placeholder="Display name (optional)" value={form.name} onChange={field("name")} />
      </label>
      <label>
        Path
        <input
          data-testid="shell-profile-path"
          placeholder="Auto-detected, override if needed"
          value={form.path}
          onChange={field("path")}
        />
      </label>
      <label>
        Working Directory
        <input
          data-testid="shell-profile-cwd"
          placeholder="Starting directory (optional)"
          value={form.workingDirectory}
          onChange={field("workingDirectory")}
        />
      </label>
      <label>
        Environment Variables
        <textarea
          data-testid="shell-profile-env"
          rows={3}
          placeholder={"KEY=value\nANOTHER_KEY=another_value"}
          value={form.environment}
          onChange={field("environment")}
        />
      </label>
      {form.shellType === "wsl" && (
        <label>
          WSL Distribution
          <select value={form.distribution} onChange={field("distribution")}>
            <option value="">Select distribution</option>
            {distributions.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
          <span className="settings-help">Select which WSL distribution to use</span>
        </label>
      )}
      {isNew && (
        <div className="profile-form-buttons">
          <button type="button" className="small-button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="small-button primary" data-testid="shell-profile-add" onClick={onAdd}>
            Add
          </button>
        </div>
      )}
    </div>
  );
}

function ShellProfilesEditor({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
  const profiles = draft.shellProfiles;
  const [expanded, setExpanded] = useState<string | null>(null);
  const [form, setForm] = useState<ProfileForm>(emptyProfileForm);
  const [distributions, setDistributions] = useState<string[]>([]);
  const [collapsed, setCollapsed] = useState<Set<ShellType>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const newFormRef = useRef<HTMLDivElement>(null);

  // A new profile's form takes the detected path of its type.
  useEffect(() => {
    if (expanded !== newProfileId) return;
    let live = true;
    settingsGetShellPath({ shellType: form.shellType }).then(
      (path) => {
        if (live && path !== null) setForm((f) => ({ ...f, path }));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [expanded, form.shellType]);

  useEffect(() => {
    if (expanded === null || form.shellType !== "wsl" || distributions.length > 0) return;
    let live = true;
    settingsGetWslDistributions().then(
      (list) => {
        if (!live || list.length === 0) return;
        setDistributions(list);
        setForm((f) => (f.distribution === "" ? { ...f, distribution: list[0] } : f));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [expanded, form.shellType, distributions.length]);

  const openNew = () => {
    setForm(emptyProfileForm);
    setExpanded(newProfileId);
    requestAnimationFrame(() => newFormRef.current?.scrollIntoView?.({ behavior: "smooth" }));
  };

  const add = () => {
    const profile = profileFromForm(form, () => crypto.randomUUID());
    if (!profile) return;
    setField("shellProfiles", [...profiles, profile]);
    if (draft.defaultShellId === null) setField("defaultShellId", profile.id);
    setExpanded(null);
  };

  const editSaved = (id: string, next: ProfileForm) => {
    setForm(next);
    setField(
      "shellProfiles",
      profiles.map((p) => {
        if (p.id !== id) return p;
        const updated: ShellProfile = {
          ...p,
          name: next.name,
          path: next.path,
          environmentVariables: parseEnvironmentText(next.environment),
        };
        if (next.workingDirectory.trim() === "") delete updated.workingDirectory;
        else updated.workingDirectory = next.workingDirectory;
        if (p.shellType === "wsl" && next.distribution !== "") updated.distribution = next.distribution;
        return updated;
      }),
    );
  };

  const remove = (id: string) => {
    const next = deleteProfile(profiles, draft.defaultShellId, id);
    setField("shellProfiles", next.profiles);
    setField("defaultShellId", next.defaultShellId);
    if (expanded === id) setExpanded(null);
  };

  const restore = async () => {
    setRestoring(true);
    try {
      const merged = mergeDetectedProfiles(await settingsGetAvailableShells(), profiles);
      const detectedDefault = await settingsGetDefaultShell();
      const chosen = merged.find((p) => p.path === detectedDefault.path) ?? merged[0];
      setField("shellProfiles", merged);
      setField("defaultShellId", chosen?.id ?? null);
    } catch {
      // a failed restore leaves the profiles as they were
    } finally {
      setRestoring(false);
      setConfirming(false);
    }
  };

  const groups: ShellType[] = [];
  for (const p of profiles) if (!groups.includes(p.shellType)) groups.push(p.shellType);

  return (
    <>
      <h3>Shell Profiles</h3>
      <div className="profile-toolbar">
        <button type="button" className="small-button" data-testid="shell-profile-open-add" onClick={openNew}>
          Add profile...
        </button>
        <button type="button" className="small-button" disabled={restoring} onClick={() => setConfirming(true)}>
          Restore defaults
        </button>
      </div>
      <p className="settings-help">New terminals use the default profile.</p>
      {groups.map((type) => (
        <div key={type} className="profile-group">
          <button
            type="button"
            className="profile-group-heading"
            onClick={() =>
              setCollapsed((c) => {
                const next = new Set(c);
                if (next.has(type)) next.delete(type);
                else next.add(type);
                return next;
              })
            }
          >
            {collapsed.has(type) ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
            {shellTypeLabels[type]}
          </button>
          {!collapsed.has(type) &&
            profiles
              .filter((p) => p.shellType === type)
              .map((p) => {
                const isDefault = p.id === draft.defaultShellId;
                return (
                  <div key={p.id} className={`profile-row${isDefault ? " default" : ""}`} data-testid="shell-profile-row">
                    <div className="profile-row-main">
                      <div className="profile-row-text">
                        <div className="profile-name">
                          {p.name}
                          {p.version !== "" && ` (${p.version})`}
                        </div>
                        <div className="profile-path mono">{p.path}</div>
                      </div>
                      {isDefault ? (
                        <button type="button" className="small-button" disabled>
                          Default
                        </button>
                      ) : (
                        <button type="button" className="small-button" onClick={() => setField("defaultShellId", p.id)}>
                          Set default
                        </button>
                      )}
                      {profiles.length > 1 && (
                        <button type="button" className="icon-button" aria-label="Delete profile" onClick={() => remove(p.id)}>
                          <Trash2 size={14} />
                        </button>
                      )}
                      <button
                        type="button"
                        className="icon-button"
                        aria-label="Edit profile"
                        onClick={() => {
                          if (expanded === p.id) {
                            setExpanded(null);
                          } else {
                            setForm(formOf(p));
                            setExpanded(p.id);
                          }
                        }}
                      >
                        <Pencil size={14} />
                      </button>
                    </div>
                    {expanded === p.id && (
                      <ProfileFormView form={form} isNew={false} distributions={distributions} onChange={(next) => editSaved(p.id, next)} />
                    )}
                  </div>
                );
              })}
        </div>
      ))}
      {expanded === newProfileId && (
        <div ref={newFormRef}>
          <ProfileFormView
            form={form}
            isNew
            distributions={distributions}
            onChange={setForm}
            onAdd={add}
            onCancel={() => setExpanded(null)}
          />
        </div>
      )}
      <AlertDialog.Root open={confirming} onOpenChange={(open) => !open && !restoring && setConfirming(false)}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content className="dialog-content confirm-dialog">
            <AlertDialog.Title className="dialog-title">Restore Default Shells</AlertDialog.Title>
            <AlertDialog.Description className="settings-help">
              This will replace all current shell profiles with freshly detected system shells. Any custom profiles will be lost. Are you
              sure?
            </AlertDialog.Description>
            <div className="dialog-footer">
              <AlertDialog.Cancel className="small-button" disabled={restoring}>
                Cancel
              </AlertDialog.Cancel>
              <button
                type="button"
                className="small-button primary"
                aria-busy={restoring}
                disabled={restoring}
                onClick={() => void restore()}
              >
                Restore
              </button>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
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
