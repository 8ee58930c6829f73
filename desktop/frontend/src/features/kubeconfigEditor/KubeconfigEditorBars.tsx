// What the kubeconfig editor says above its text: a failed load, a read-only file, a backup
// made by an overwrite, a conflict or a change on disk; and its two "Unsaved Changes" dialogs.

import { AlertDialog } from "radix-ui";
import { overwrittenText, type KubeconfigEditorSession, type KubeconfigEditorState } from "./editorSession";

export function KubeconfigEditorBars({ st, session }: { st: KubeconfigEditorState; session: KubeconfigEditorSession }) {
  return (
    <>
      {st.loadError !== null && (
        <div className="info-bar kce-bar kce-bar-error">
          <span>Failed to load file: {st.loadError}</span>
          <button type="button" className="small-button" onClick={() => void session.reload()}>
            Retry
          </button>
        </div>
      )}
      {st.loaded && st.isReadOnly && (
        <div className="info-bar kce-bar" data-testid="kubeconfig-editor-read-only">
          Read-only: Quelmar cannot write this file. You can browse it, but Save is disabled - check the file permissions on its directory.
        </div>
      )}
      {st.banner === "overwritten" && st.backupPath !== null && (
        <div className="info-bar kce-bar" data-testid="kubeconfig-editor-banner" data-banner="overwritten">
          <span className="kce-bar-text" data-testid="kubeconfig-editor-backup-note">
            {overwrittenText(st.backupPath)}
          </span>
          <button type="button" className="small-button" onClick={() => session.keepEditing()}>
            Dismiss
          </button>
        </div>
      )}
      {(st.banner === "conflict" || st.banner === "changedOnDisk") && (
        <div className="info-bar kce-bar kce-bar-warn" data-testid="kubeconfig-editor-banner" data-banner={st.banner}>
          {st.banner === "conflict" ? (
            <>
              <span>File changed on disk since you loaded it. Saving would overwrite those changes.</span>
              <button type="button" className="small-button" onClick={() => void session.reload()}>
                Reload
              </button>
              <button type="button" className="small-button" onClick={() => void session.overwriteAnyway()}>
                Overwrite anyway
              </button>
            </>
          ) : (
            <>
              <span>File changed on disk. Reload to pick up the new content, or keep your edits.</span>
              <button type="button" className="small-button" onClick={() => void session.reload()}>
                Reload
              </button>
              <button type="button" className="small-button" onClick={() => session.keepEditing()}>
                Keep editing
              </button>
            </>
          )}
        </div>
      )}
    </>
  );
}

export function ConfirmDialog(props: {
  open: boolean;
  text: string;
  confirm: string;
  confirmTestId?: string;
  onConfirm: () => void;
  onKeep: () => void;
}) {
  return (
    <AlertDialog.Root open={props.open} onOpenChange={(open) => !open && props.onKeep()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="kce-dialog-overlay" />
        <AlertDialog.Content className="kce-dialog" onEscapeKeyDown={() => props.onKeep()}>
          <AlertDialog.Title className="kce-dialog-title">Unsaved Changes</AlertDialog.Title>
          <AlertDialog.Description className="kce-dialog-text">{props.text}</AlertDialog.Description>
          <div className="kce-dialog-buttons">
            <AlertDialog.Action className="small-button kce-danger" data-testid={props.confirmTestId} onClick={props.onConfirm}>
              {props.confirm}
            </AlertDialog.Action>
            <AlertDialog.Cancel className="small-button" autoFocus onClick={props.onKeep}>
              Keep editing
            </AlertDialog.Cancel>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
