// The settings dialog: a private draft of the settings mirror, edited in seven
// sections and written by Save or Apply in one back-end call with the proxy
// secrets.

import { Dialog } from "radix-ui";
import { X } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { ActionWheelSection, ShortcutsSection } from "../chrome/SettingsSections";
import { AboutSection } from "./AboutSection";
import { GeneralSection } from "./GeneralSection";
import { KubeconfigSettingsSlot } from "./KubeconfigSettingsSlot";
import { SettingsDialogNav } from "./SettingsDialogNav";
import { TerminalSection } from "./TerminalSection";
import { ToolsSection } from "./ToolsSection";
import { useSettingsDialogState } from "./useSettingsDialogState";
import "../settings/settings.css";

export function SettingsDialog() {
  const { open, shown, setShown, draft, setField, dirty, invalidProxy, isSaving, close, save } = useSettingsDialogState();
  const pane = useRef<HTMLDivElement | null>(null);

  // A section change starts at the top: a scroll position kept from a longer section can lie past
  // the end of the new one, which then shows blank.
  useLayoutEffect(() => {
    if (pane.current) pane.current.scrollTop = 0;
  }, [shown.type]);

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
    <Dialog.Root open={open} onOpenChange={(isOpen) => !isOpen && close()}>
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
            <SettingsDialogNav shown={shown.type} onShow={setShown} />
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
