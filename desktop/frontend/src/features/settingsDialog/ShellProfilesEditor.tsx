// The shell profiles of the Terminal section: grouped by shell type, one of them the default,
// each editable in place; a form for a new one, and a restore of the detected system shells.

import { ChevronDown, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { settingsGetAvailableShells, settingsGetDefaultShell, settingsGetShellPath, settingsGetWslDistributions } from "../../ipc/commands";
import type { SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";
import { ProfileFormView, ProfileRow, RestoreShellsDialog, formOf } from "./ShellProfileParts";
import {
  deleteProfile,
  emptyProfileForm,
  mergeDetectedProfiles,
  parseEnvironmentText,
  profileFromForm,
  shellTypeLabels,
  type ProfileForm,
} from "../settings/shellProfiles";
import type { ShellProfile, ShellType } from "../../ipc/settingsWire";

const newProfileId = "__new__";

export function ShellProfilesEditor({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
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
              .map((p) => (
                <ProfileRow
                  key={p.id}
                  profile={p}
                  isDefault={p.id === draft.defaultShellId}
                  deletable={profiles.length > 1}
                  onSetDefault={() => setField("defaultShellId", p.id)}
                  onDelete={() => remove(p.id)}
                  onEdit={() => {
                    if (expanded === p.id) {
                      setExpanded(null);
                    } else {
                      setForm(formOf(p));
                      setExpanded(p.id);
                    }
                  }}
                >
                  {expanded === p.id && (
                    <ProfileFormView form={form} isNew={false} distributions={distributions} onChange={(next) => editSaved(p.id, next)} />
                  )}
                </ProfileRow>
              ))}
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
      <RestoreShellsDialog open={confirming} restoring={restoring} onCancel={() => setConfirming(false)} onRestore={() => void restore()} />
    </>
  );
}
