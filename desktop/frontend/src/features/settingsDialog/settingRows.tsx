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
}: {
  testId?: string;
  label: string;
  description: string;
  checked: boolean;
  onChange: (value: boolean) => void;
}) {
  const [fallbackId] = useState(() => `setting-${Math.random().toString(36).slice(2)}`);
  const id = testId ?? fallbackId;
  return (
    <div className="setting-switch-row">
      <Switch.Root
        className="switch"
        checked={checked}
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
      </div>
    </div>
  );
}

export function bundledKubectlText(status: { available: boolean; version: string | null }): string {
  if (!status.available) return "Not included in this build.";
  return status.version ? `Included: kubectl ${status.version}.` : "Included in this build.";
}
