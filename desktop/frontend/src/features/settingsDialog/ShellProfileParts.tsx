// The pieces of the shell-profile editor: one profile's row, its form (a new one's, with Add and
// Cancel, or a saved one's, edited in place), and the confirmation of a restore of the defaults.

import { AlertDialog } from "radix-ui";
import { Pencil, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import { environmentText, shellTypeLabels, shellTypes, type ProfileForm } from "../settings/shellProfiles";
import type { ShellProfile, ShellType } from "../../ipc/settingsWire";

export function formOf(profile: ShellProfile): ProfileForm {
  return {
    shellType: profile.shellType,
    name: profile.name,
    path: profile.path,
    workingDirectory: profile.workingDirectory ?? "",
    environment: environmentText(profile.environmentVariables),
    distribution: profile.distribution ?? "",
  };
}

export function ProfileFormView({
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

export function ProfileRow({
  profile: p,
  isDefault,
  deletable,
  onSetDefault,
  onDelete,
  onEdit,
  children,
}: {
  profile: ShellProfile;
  isDefault: boolean;
  deletable: boolean;
  onSetDefault: () => void;
  onDelete: () => void;
  onEdit: () => void;
  children: ReactNode;
}) {
  return (
    <div className={`profile-row${isDefault ? " default" : ""}`} data-testid="shell-profile-row">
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
          <button type="button" className="small-button" onClick={onSetDefault}>
            Set default
          </button>
        )}
        {deletable && (
          <button type="button" className="icon-button" aria-label="Delete profile" onClick={onDelete}>
            <Trash2 size={14} />
          </button>
        )}
        <button type="button" className="icon-button" aria-label="Edit profile" onClick={onEdit}>
          <Pencil size={14} />
        </button>
      </div>
      {children}
    </div>
  );
}

export function RestoreShellsDialog({
  open,
  restoring,
  onCancel,
  onRestore,
}: {
  open: boolean;
  restoring: boolean;
  onCancel: () => void;
  onRestore: () => void;
}) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && !restoring && onCancel()}>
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
            <button type="button" className="small-button primary" aria-busy={restoring} disabled={restoring} onClick={onRestore}>
              Restore
            </button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
