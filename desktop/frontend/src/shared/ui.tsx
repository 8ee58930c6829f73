// Small building blocks of the cluster views (the explorer and the RBAC
// viewer): errors with Retry, icon buttons and toggles, the pin button and
// label, the spinner, and copying to the clipboard.

import { Pin, PinOff } from "lucide-react";
import type { ReactNode } from "react";
import { errorText } from "../ipc/errors";
import { clipboardWriteText } from "../ipc/shell";
import { getAppState } from "../store/appStore";

export async function copyToClipboard(text: string, what: string): Promise<void> {
  try {
    await clipboardWriteText(text);
    getAppState().setAlert({ message: `Copied ${what}`, status: "success" });
  } catch (err) {
    getAppState().setAlert({ message: `Could not copy ${what}: ${errorText(err)}`, status: "error" });
  }
}

export function PanelError({
  message,
  detail,
  spacing = 3,
  onRetry,
  actions,
}: {
  message: string;
  /** The raw text behind the message, for debug mode. */
  detail?: string;
  spacing?: number;
  onRetry?: () => void;
  actions?: ReactNode;
}) {
  return (
    <div className="panel-error" data-testid="panel-error" style={{ padding: spacing * 4 }}>
      <div className="panel-error-message">{message}</div>
      {detail && (
        <div className="panel-error-detail mono" data-testid="panel-error-detail">
          {detail}
        </div>
      )}
      {(onRetry || actions) && (
        <div className="panel-error-actions">
          {onRetry && (
            <button type="button" className="outline-button" data-testid="panel-error-retry" onClick={onRetry}>
              Retry
            </button>
          )}
          {actions}
        </div>
      )}
    </div>
  );
}

export function IconButton({
  label,
  title,
  onClick,
  disabled,
  pressed,
  children,
}: {
  label: string;
  title: string;
  onClick: () => void;
  disabled?: boolean;
  pressed?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={label}
      title={title}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export function TextToggle({
  label,
  title,
  pressed,
  disabled,
  onToggle,
  children,
}: {
  label: string;
  title?: string;
  pressed: boolean;
  disabled?: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="text-toggle"
      aria-label={label}
      title={title}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onToggle}
    >
      {children}
    </button>
  );
}

export function PinButton({ isPinned, onToggle, subject }: { isPinned: boolean; onToggle: () => void; subject: string }) {
  return (
    <IconButton
      label={`${isPinned ? "unpin" : "pin"}-${subject}`}
      title={
        isPinned
          ? "Pinned. Global context/namespace changes are ignored. Click to unpin."
          : "Pin to the current context and namespace. Global switches are then ignored, but Refresh still works."
      }
      pressed={isPinned}
      onClick={onToggle}
    >
      {isPinned ? <PinOff size={14} /> : <Pin size={14} />}
    </IconButton>
  );
}

export function PinnedContextLabel({ context }: { context: string }) {
  return (
    <span className="pinned-context mono" data-testid="pinned-context" title={`Pinned to context ${context}`}>
      {context}
    </span>
  );
}

export function Spinner() {
  return <div className="spinner" role="status" aria-label="Loading" />;
}
