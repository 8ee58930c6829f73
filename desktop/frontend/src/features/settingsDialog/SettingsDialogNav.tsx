// The settings dialog's navigation column: the seven sections in their fixed
// order, the shown one marked.

import { Info, Keyboard, Settings as SettingsIcon, SquareTerminal, Wrench, CircleDot, FileCode } from "lucide-react";
import type { ReactNode } from "react";
import type { SettingsSection, SettingsSectionType } from "../settings/settingsSlice";

const navigation: { type: SettingsSectionType; label: string; icon: ReactNode; testId?: string }[] = [
  { type: "general", label: "General", icon: <SettingsIcon size={16} />, testId: "settings-section-general" },
  { type: "terminal", label: "Terminal", icon: <SquareTerminal size={16} />, testId: "settings-section-terminal" },
  { type: "kubeconfig", label: "Kubeconfig", icon: <FileCode size={16} />, testId: "settings-section-kubeconfig" },
  { type: "actionWheel", label: "Action wheel", icon: <CircleDot size={16} /> },
  { type: "tools", label: "Tools", icon: <Wrench size={16} />, testId: "settings-section-tools" },
  { type: "shortcuts", label: "Shortcuts", icon: <Keyboard size={16} /> },
  { type: "about", label: "About", icon: <Info size={16} />, testId: "settings-section-about" },
];

export function SettingsDialogNav({ shown, onShow }: { shown: SettingsSectionType; onShow: (section: SettingsSection) => void }) {
  return (
    <nav className="settings-nav">
      {navigation.map((entry) => (
        <button
          key={entry.type}
          type="button"
          className={`settings-nav-entry${shown === entry.type ? " active" : ""}`}
          data-testid={entry.testId}
          onClick={() => onShow({ type: entry.type } as SettingsSection)}
        >
          <span className="settings-nav-icon">{entry.icon}</span>
          {entry.label}
        </button>
      ))}
    </nav>
  );
}
