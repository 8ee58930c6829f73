// Rows shared by the settings dialog's sections.

import { Switch } from "radix-ui";
import { useState } from "react";
import type { SettingsDraft } from "./settingsDraft";

export type SetDraftField = <K extends keyof SettingsDraft>(field: K, value: SettingsDraft[K]) => void;

export function SettingRow({
  testId,
  label,
  description,
  checked,
  onChange,
  disabledReason,
}: {
  testId?: string;
  label: string;
  description: string;
  checked: boolean;
  onChange: (value: boolean) => void;
  /** When set, the switch cannot be changed and this says why. */
  disabledReason?: string | null;
}) {
  const [fallbackId] = useState(() => `setting-${Math.random().toString(36).slice(2)}`);
  const id = testId ?? fallbackId;
  return (
    <div className={`setting-switch-row${disabledReason ? " disabled" : ""}`}>
      <Switch.Root
        className="switch"
        checked={checked}
        disabled={!!disabledReason}
        onCheckedChange={onChange}
        data-testid={testId}
        aria-labelledby={`${id}-label`}
        aria-describedby={`${id}-description`}
      >
        <Switch.Thumb className="switch-thumb" />
      </Switch.Root>
      <div>
        <div className="setting-label" id={`${id}-label`}>
          {label}
        </div>
        <div className="settings-help" id={`${id}-description`}>
          {description}
        </div>
        {disabledReason && (
          <div className="settings-help setting-disabled-reason" data-testid={testId ? `${testId}-disabled-reason` : undefined}>
            {disabledReason}
          </div>
        )}
      </div>
    </div>
  );
}

export function bundledKubectlText(status: { available: boolean; version: string | null }): string {
  if (!status.available) return "Not included in this build.";
  return status.version ? `Included: kubectl ${status.version}.` : "Included in this build.";
}

/** Why "Use built-in kubectl when none is installed" cannot act, or null when it can. */
export function bundledSettingBlockedReason(status: { available: boolean } | null): string | null {
  if (status === null || status.available) return null;
  return "This build has no built-in kubectl, so the setting has no effect. Install kubectl on your PATH to use it in terminals.";
}
