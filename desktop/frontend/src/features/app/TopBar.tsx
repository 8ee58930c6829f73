import { DropdownMenu, Tooltip } from "radix-ui";
import { Copy, Minus, Square, X } from "lucide-react";
import { useEffect, useState } from "react";
import { scopedListener } from "../../ipc/events";
import { onWindowResized, windowClose, windowIsMaximized, windowMinimize, windowToggleMaximize } from "../../ipc/shell";
import { runAppMenuAction, type AppMenuAction } from "./appMenu";
import type { AppDeps } from "./deps";

const resizeSettleMs = 150;

function useIsMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let inBurst = false;
    const read = () =>
      windowIsMaximized().then(
        (m) => !gone && setMaximized(m),
        () => undefined,
      );
    void read();
    const stop = scopedListener(() =>
      onWindowResized(() => {
        if (!inBurst) {
          inBurst = true;
          void read();
        }
        clearTimeout(timer);
        timer = setTimeout(() => {
          inBurst = false;
          void read();
        }, resizeSettleMs);
      }),
    );
    return () => {
      gone = true;
      clearTimeout(timer);
      stop();
    };
  }, []);
  return maximized;
}

function MenuItem(props: {
  label: string;
  testId?: string;
  action: AppMenuAction;
  onSelect: (a: AppMenuAction) => void;
  disabled?: boolean;
  focusOnHover?: boolean;
}) {
  return (
    <DropdownMenu.Item
      className="menu-item"
      data-testid={props.testId}
      disabled={props.disabled}
      onSelect={() => props.onSelect(props.action)}
      onPointerEnter={props.focusOnHover ? (e) => (e.currentTarget as HTMLElement).focus() : undefined}
    >
      {props.label}
    </DropdownMenu.Item>
  );
}

export function TopBar({ withMenus = true, deps }: { withMenus?: boolean; deps: AppDeps }) {
  const maximized = useIsMaximized();
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  const select = (action: AppMenuAction) => void runAppMenuAction(action, deps, setCheckingUpdates);
  const devBuild = __QUELMAR_DEV_BUILD__;

  return (
    <header className={`top-bar${devBuild ? " dev-build" : ""}`} data-drag-region data-testid="top-bar">
      <div className="top-bar-left">
        <div className="app-mark" data-testid="app-mark" data-drag-region aria-hidden />
        {withMenus && (
          <>
            <DropdownMenu.Root modal={false}>
              <DropdownMenu.Trigger className="menu-button" data-testid="menu-file">
                File
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="menu" side="bottom" align="start" sideOffset={0}>
                  <MenuItem label="Settings" testId="open-settings" action="settings" onSelect={select} focusOnHover />
                  <MenuItem label="Exit" action="exit" onSelect={select} />
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
            <DropdownMenu.Root modal={false}>
              <DropdownMenu.Trigger className="menu-button" data-testid="menu-help">
                Help
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="menu" side="bottom" align="start" sideOffset={0}>
                  <MenuItem
                    label={checkingUpdates ? "Checking for updates..." : "Check for Updates"}
                    testId="help-check-updates"
                    action="updates"
                    disabled={checkingUpdates}
                    onSelect={select}
                  />
                  <MenuItem label="Feedback" testId="help-feedback" action="feedback" onSelect={select} />
                  <MenuItem label="Report Issue" action="report-issue" onSelect={select} />
                  <MenuItem label="Open logs folder" testId="help-logs" action="logs" onSelect={select} focusOnHover />
                  <DropdownMenu.Separator className="menu-separator" />
                  <MenuItem label="Show user guide" testId="help-guide" action="guide" onSelect={select} />
                  <MenuItem label="Show what's new" testId="help-whatsnew" action="changelog" onSelect={select} />
                  <MenuItem label="Known Issues and Limitations" testId="help-known-issues" action="known-issues" onSelect={select} />
                  <MenuItem label="Open-source licenses" testId="help-licenses" action="licenses" onSelect={select} />
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </>
        )}
        {devBuild && (
          <Tooltip.Provider delayDuration={300}>
            <Tooltip.Root>
              <Tooltip.Trigger asChild>
                <span className="dev-badge" data-testid="dev-build-badge">
                  DEV
                </span>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content className="tooltip" side="bottom" align="start">
                  Dev build from the Dev Build pipeline, not a release. It cannot self-update. Settings -&gt; About shows the branch and
                  commit.
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          </Tooltip.Provider>
        )}
      </div>
      <div className="window-buttons">
        <button type="button" id="minimize" aria-label="minimize" onClick={() => void windowMinimize().catch(() => undefined)}>
          <Minus size={14} />
        </button>
        <button type="button" id="maximize" aria-label="maximize" onClick={() => void windowToggleMaximize().catch(() => undefined)}>
          {maximized ? <Copy size={12} data-icon="restore" /> : <Square size={12} data-icon="maximize" />}
        </button>
        <button type="button" className="close-button" aria-label="close" onClick={() => void windowClose().catch(() => undefined)}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
