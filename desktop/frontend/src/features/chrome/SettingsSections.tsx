// The settings dialog's "Action wheel" and "Shortcuts" sections.

import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import { Fragment } from "react";
import { useAppStore } from "../../store/appStore";
import type { ShellProfile } from "../../ipc/settingsWire";
import { normalizePins, wheelSlotCount } from "./actionWheel";

function profileLabel(p: ShellProfile): string {
  return p.version ? `${p.name} (${p.version})` : p.name;
}

export function pinLabel(key: string, profiles: readonly ShellProfile[]): string {
  const fixed: Record<string, string> = {
    empty: "Empty",
    rbac: "RBAC viewer",
    resourceExplorer: "Resource explorer",
    guide: "Guide",
    whatsnew: "What's New",
    kubeconfigEditor: "Kubeconfig editor",
  };
  if (key in fixed) return fixed[key];
  if (key.startsWith("shell:")) {
    const p = profiles.find((x) => `shell:${x.id}` === key);
    return p ? profileLabel(p) : "Removed shell";
  }
  return "Most recent";
}

export function ActionWheelSection({ pins, onChange }: { pins: string[]; onChange: (pins: string[]) => void }) {
  const profiles = useAppStore((s) => s.shellProfiles);
  const explorer = useAppStore((s) => s.enableResourceExplorer);
  const rbac = useAppStore((s) => s.enableRbacViewer);
  const slots = normalizePins(pins);
  const choices: { key: string; label: string }[] = [
    { key: "recent", label: "Most recent" },
    { key: "empty", label: "Empty" },
    ...profiles.map((p) => ({ key: `shell:${p.id}`, label: profileLabel(p) })),
    ...(explorer ? [{ key: "resourceExplorer", label: "Resource explorer" }] : []),
    ...(rbac ? [{ key: "rbac", label: "RBAC viewer" }] : []),
    { key: "guide", label: "Guide" },
    { key: "whatsnew", label: "What's New" },
    { key: "kubeconfigEditor", label: "Kubeconfig editor" },
  ];
  return (
    <section className="settings-section" data-testid="settings-action-wheel">
      <h3>Wheel slots</h3>
      <p className="settings-help">
        Ctrl + right-click opens the wheel. Pin a shell or panel to a slot, or set it to Most recent: the first such slot shows the shell
        you opened last, the next one the shell before that, and so on.
      </p>
      {slots.map((key, i) => (
        <div className="settings-row" key={i}>
          <span>Slot {i + 1}</span>
          <DropdownMenu.Root modal={false}>
            <DropdownMenu.Trigger className="select-button" aria-label={`wheel-slot-${i + 1}`}>
              {pinLabel(key, profiles)} <ChevronDown size={12} />
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content className="menu" align="end">
                {choices.map((c) => (
                  <DropdownMenu.Item
                    key={c.key}
                    className="menu-item"
                    onSelect={() => onChange(slots.map((k, j) => (j === i ? c.key : k)))}
                  >
                    <span className="check">{c.key === key && <Check size={12} />}</span>
                    {c.label}
                  </DropdownMenu.Item>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      ))}
      <p className="settings-footnote">{wheelSlotCount} slots total.</p>
    </section>
  );
}

interface ShortcutRow {
  keys: string[];
  description: string;
}
interface ShortcutGroup {
  title: string;
  note?: string;
  rows: ShortcutRow[];
}

export const shortcutGroups: ShortcutGroup[] = [
  {
    title: "Workbench",
    note: "Requires Keyboard shortcuts in General settings. Inactive while an editor or dialog has focus. Alt + Arrow takes over the same combo in the shell (zsh word jumps, tmux resize).",
    rows: [
      { keys: ["Alt", "Arrow keys"], description: "Move focus to the cell in that direction" },
      { keys: ["Ctrl", "Alt", "1 - 9"], description: "Focus a cell by its number" },
      { keys: ["Alt", "Shift", "-"], description: "Add a row to the split grid (up to 3)" },
      { keys: ["Alt", "Shift", "="], description: "Add a column to the split grid (up to 3)" },
      { keys: ["Alt", "Shift", "0"], description: "Reset the split grid to a single cell" },
      { keys: ["Ctrl", "Shift", "T"], description: "Open a new terminal in the focused cell" },
      { keys: ["Ctrl", "Shift", "W"], description: "Close the active panel" },
      { keys: ["Ctrl", "Tab"], description: "Cycle to the next tab in the focused cell" },
      { keys: ["Ctrl", "Shift", "Tab"], description: "Cycle to the previous tab in the focused cell" },
    ],
  },
  {
    title: "Terminal",
    rows: [
      { keys: ["Ctrl", "C"], description: "Copy the selection, or interrupt the running command when nothing is selected" },
      { keys: ["Ctrl", "V"], description: "Paste the clipboard into the terminal" },
      { keys: ["Ctrl", "Shift", "C"], description: "Copy the selection (never interrupts)" },
      { keys: ["Ctrl", "Shift", "V"], description: "Paste the clipboard into the terminal" },
      { keys: ["Ctrl", "A"], description: "Select the entire terminal buffer" },
      { keys: ["Ctrl", "F"], description: "Open the terminal search bar" },
      { keys: ["Ctrl", "Scroll"], description: "Zoom the terminal font in and out" },
    ],
  },
  {
    title: "Terminal search",
    rows: [
      { keys: ["Enter"], description: "Jump to the next match" },
      { keys: ["Shift", "Enter"], description: "Jump to the previous match" },
      { keys: ["Esc"], description: "Close the search bar and refocus the terminal" },
    ],
  },
  {
    title: "Right-click copy and paste",
    note: "Requires Copy and paste on right-click, enabled in Terminal settings.",
    rows: [
      { keys: ["Right click"], description: "Paste the clipboard into the terminal" },
      { keys: ["Select text"], description: "Copy the selection to the clipboard automatically" },
    ],
  },
  {
    title: "kubectl autocomplete",
    note: "Requires kubectl autocomplete, enabled in Terminal settings.",
    rows: [
      { keys: ["Tab"], description: "Show completion suggestions for the current kubectl command" },
      { keys: ["Arrow keys"], description: "Move between suggestions" },
      { keys: ["Enter"], description: "Insert the selected suggestion" },
      { keys: ["Esc"], description: "Dismiss the suggestion list" },
    ],
  },
  {
    title: "Action wheel",
    note: "Requires the Action wheel, enabled in General settings.",
    rows: [
      { keys: ["Ctrl", "Right click"], description: "Open the action wheel radial menu" },
      { keys: ["Esc"], description: "Close the action wheel" },
    ],
  },
];

export function ShortcutsSection() {
  return (
    <section className="settings-section" data-testid="settings-shortcuts">
      {shortcutGroups.map((g) => (
        <div key={g.title} className="shortcut-group">
          <h3>{g.title}</h3>
          {g.note && <p className="settings-help">{g.note}</p>}
          {g.rows.map((r) => (
            <div className="settings-row" key={r.description + r.keys.join()}>
              <span className="keys">
                {r.keys.map((k, i) => (
                  <Fragment key={k}>
                    {i > 0 && " + "}
                    <kbd>{k}</kbd>
                  </Fragment>
                ))}
              </span>
              <span>{r.description}</span>
            </div>
          ))}
        </div>
      ))}
    </section>
  );
}
