// The menu of things a cell can open: a terminal per shell profile, the
// resource explorer, the RBAC viewer and the kubeconfig editor.

import { DropdownMenu } from "radix-ui";
import type { ReactNode } from "react";
import { useAppStore } from "../../store/appStore";
import type { ShellProfile } from "../../ipc/settingsWire";
import { openPanelByName, terminalPanels } from "./panelHost";
import { createPanel } from "./panelOps";

function displayName(profile: ShellProfile): string {
  return profile.shellType === "wsl" ? profile.name.replace(/^WSL: /, "") : profile.name;
}

export function NewPanelMenuItems({ before, withTestIds }: { before?: () => void; withTestIds: boolean }) {
  const profiles = useAppStore((s) => s.shellProfiles);
  const explorer = useAppStore((s) => s.enableResourceExplorer);
  const rbac = useAppStore((s) => s.enableRbacViewer);
  const run = (fn: () => unknown) => () => {
    before?.();
    void fn();
  };
  return (
    <>
      {profiles.map((p) => (
        <DropdownMenu.Item
          key={p.id}
          className="menu-item"
          data-testid={withTestIds ? "shell-profile-item" : undefined}
          onSelect={run(() => createPanel(terminalPanels().start, p))}
        >
          {p.shellType === "wsl" && <span className="badge">WSL</span>}
          {displayName(p)}
          {p.version ? ` (${p.version})` : ""}
        </DropdownMenu.Item>
      ))}
      <DropdownMenu.Separator className="menu-separator" />
      {explorer && (
        <DropdownMenu.Item
          className="menu-item"
          data-testid={withTestIds ? "panel-resource-explorer" : undefined}
          onSelect={run(() => openPanelByName("resourceExplorer"))}
        >
          Resource explorer
        </DropdownMenu.Item>
      )}
      {rbac && (
        <DropdownMenu.Item
          className="menu-item"
          data-testid={withTestIds ? "panel-rbac-viewer" : undefined}
          onSelect={run(() => openPanelByName("rbac"))}
        >
          RBAC viewer
        </DropdownMenu.Item>
      )}
      <DropdownMenu.Item
        className="menu-item"
        data-testid={withTestIds ? "panel-kubeconfig-editor" : undefined}
        onSelect={run(() => openPanelByName("kubeconfigEditor"))}
      >
        Kubeconfig editor
      </DropdownMenu.Item>
    </>
  );
}

export function NewPanelMenu({
  trigger,
  label,
  triggerRef,
  before,
  withTestIds,
  className = "strip-button",
}: {
  className?: string;
  trigger: ReactNode;
  label: string;
  triggerRef?: (el: HTMLElement | null) => void;
  before?: () => void;
  withTestIds: boolean;
}) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger className={className} aria-label={label} ref={triggerRef}>
        {trigger}
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" side="bottom" align="end" sideOffset={4}>
          <NewPanelMenuItems before={before} withTestIds={withTestIds} />
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
