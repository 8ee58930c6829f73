// Pieces both sidebars use: the error panel, the spinner and a cut text with
// its full value as a tooltip.

import { Tooltip } from "radix-ui";
import { CircleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { failureSentence } from "../../shared/failureText";
import { useAppStore } from "../../store/appStore";

/** The title, why in one sentence (what failed and where), and the raw detail in debug mode. */
export function SidebarErrorPanel({ title, message }: { title: string; message?: string | null }) {
  const debug = useAppStore((s) => s.isDebugMode);
  const server = useAppStore((s) => s.activeDiscoveredContext?.clusterServer ?? null);
  const sentence = message ? failureSentence(message, server) : null;
  return (
    <div className="sidebar-error" data-testid="sidebar-error">
      <CircleAlert size={22} className="sidebar-error-icon" />
      <div className="sidebar-error-title">{title}</div>
      {sentence ? (
        <div className="sidebar-error-cause" data-testid="sidebar-error-cause">
          {sentence}
        </div>
      ) : null}
      {debug && message && message !== sentence ? (
        <div className="sidebar-error-message" data-testid="sidebar-error-detail">
          {message}
        </div>
      ) : null}
    </div>
  );
}

export function SidebarSpinner({ small = false }: { small?: boolean }) {
  return <span className={small ? "sidebar-spinner small" : "sidebar-spinner"} role="progressbar" aria-label="Loading" />;
}

export function CutText({ text, className, children }: { text: string; className?: string; children?: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className={`cut-text ${className ?? ""}`}>{children ?? text}</span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="right">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** The height of a context or namespace row (sidebars.css), which the lists draw in windows of. */
export const sidebarRowHeight = 28;

export function onActivateKey(e: React.KeyboardEvent, action: () => void): void {
  if (e.target !== e.currentTarget) return;
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    action();
  }
}

export function SidebarFilter(props: { placeholder: string; testId: string; value: string; onChange: (v: string) => void }) {
  return (
    <input
      className="sidebar-filter"
      placeholder={props.placeholder}
      data-testid={props.testId}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
}
