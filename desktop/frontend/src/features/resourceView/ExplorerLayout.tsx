// The three panes of the explorer and the RBAC viewer: the sidebar, the centre and the detail, side by
// side, or in a narrow panel the detail over everything.

import { Popover } from "radix-ui";
import { useEffect, useRef, type KeyboardEventHandler, type ReactNode, type Ref, type RefObject } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";

export function ExplorerLayout({
  rootRef,
  narrow,
  sidebar,
  centre,
  detail,
  className,
  testId,
  onKeyDown,
  focusTarget,
}: {
  rootRef?: Ref<HTMLDivElement>;
  narrow: boolean;
  sidebar: ReactNode;
  centre: ReactNode;
  detail: ReactNode | null;
  className: string;
  testId: string;
  onKeyDown?: KeyboardEventHandler<HTMLDivElement>;
  /** Gets the focus when the detail closes and the focus would otherwise fall to the page. */
  focusTarget?: () => HTMLElement | null;
}) {
  const own = useRef<HTMLDivElement | null>(null);
  const lastFocused = useRef<Element | null>(null);
  const hadDetail = useRef(detail !== null);

  useEffect(() => {
    const had = hadDetail.current;
    hadDetail.current = detail !== null;
    if (!had || detail !== null) return;
    const last = lastFocused.current;
    if (last && document.contains(last)) return;
    if (document.activeElement && document.activeElement !== document.body) return;
    (focusTarget?.() ?? own.current)?.focus({ preventScroll: true });
  }, [detail, focusTarget]);

  const setRef = (el: HTMLDivElement | null) => {
    own.current = el;
    if (typeof rootRef === "function") rootRef(el);
    else if (rootRef) (rootRef as { current: HTMLDivElement | null }).current = el;
  };

  return (
    <div
      ref={setRef}
      className={`explorer-layout ${className}`}
      data-testid={testId}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onFocus={(e) => {
        lastFocused.current = e.target;
      }}
    >
      <Group orientation="horizontal" id={`${testId}-split`}>
        {!narrow && (
          <>
            <Panel id={`${testId}-sidebar`} defaultSize="210px" minSize="150px" groupResizeBehavior="preserve-pixel-size">
              <div className="explorer-sidebar">{sidebar}</div>
            </Panel>
            <Separator className="workbench-separator col-resize explorer-separator" />
          </>
        )}
        <Panel id={`${testId}-main`} minSize={narrow ? undefined : detail && !narrow ? "581px" : "240px"}>
          <Group orientation="horizontal" id={`${testId}-main-split`}>
            <Panel id={`${testId}-centre`} minSize="240px">
              <div className="explorer-centre">{centre}</div>
            </Panel>
            {detail && !narrow && (
              <>
                <Separator className="workbench-separator col-resize explorer-separator" />
                <Panel id={`${testId}-detail`} defaultSize="42%" minSize="340px">
                  <div className="explorer-detail-pane">{detail}</div>
                </Panel>
              </>
            )}
          </Group>
        </Panel>
      </Group>
      {detail && narrow && <div className="explorer-detail-cover">{detail}</div>}
    </div>
  );
}

/** The narrow layout's stand-in for the sidebar: a toolbar button opening it in a popover. */
export function NarrowPicker({
  open,
  onOpenChange,
  label,
  ariaLabel,
  width,
  height,
  focusTarget,
  children,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  label: string;
  ariaLabel: string;
  width: number;
  height: number;
  /** What takes the focus when the popover opens (the tree's search box). */
  focusTarget: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>
        <button type="button" className="ghost-button" aria-label={ariaLabel}>
          {label}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="kind-picker"
          align="start"
          style={{ width, height }}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            focusTarget.current?.focus();
          }}
        >
          {children}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
