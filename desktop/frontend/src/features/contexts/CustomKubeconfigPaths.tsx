// The Kubeconfig section's custom kubeconfig paths: one line per path with its
// edit and remove buttons, and adding a path through the open-file dialog.

import { Pencil, Trash2 } from "lucide-react";
import { errorText } from "../../ipc/errors";
import { dialogOpenFile, resolveDirectory } from "../../ipc/shell";
import type { KubeconfigSource } from "../../ipc/wire";
import { getAppState } from "../../store/appStore";
import { IconButton } from "./KubeconfigContextRow";

async function pickKubeconfigFile(): Promise<string | null> {
  let start: string | undefined;
  try {
    start = `${(await resolveDirectory("Home")).replace(/\/+$/, "")}/.kube`;
  } catch {
    start = undefined;
  }
  return dialogOpenFile(start);
}

/** Asks for a file and appends it to the paths unless they hold it already. */
export async function addCustomKubeconfigPath(paths: string[], setPaths: (v: string[]) => void): Promise<void> {
  try {
    const chosen = await pickKubeconfigFile();
    if (chosen && !paths.includes(chosen)) setPaths([...paths, chosen]);
  } catch (err) {
    getAppState().setAlert({ status: "error", message: `Failed to open the file dialog: ${errorText(err)}` });
  }
}

export function CustomKubeconfigPaths({
  paths,
  setPaths,
  openKubeconfigEditor,
}: {
  paths: string[];
  setPaths: (v: string[]) => void;
  openKubeconfigEditor: (source: KubeconfigSource) => void;
}) {
  return (
    <>
      <h3>Custom Kubeconfig Paths</h3>
      {paths.map((path) => (
        <div className="settings-row kc-path" key={path}>
          <span className="mono">{path}</span>
          <span>
            <IconButton
              label={`Edit kubeconfig ${path}`}
              tip="Edit this kubeconfig file"
              onClick={() => openKubeconfigEditor({ type: "native", path })}
            >
              <Pencil size={12} />
            </IconButton>
            <button
              type="button"
              className="kc-icon danger"
              aria-label="Remove custom path"
              onClick={() => setPaths(paths.filter((p) => p !== path))}
            >
              <Trash2 size={12} />
            </button>
          </span>
        </div>
      ))}
      <button type="button" className="small-button" onClick={() => void addCustomKubeconfigPath(paths, setPaths)}>
        Add path...
      </button>
    </>
  );
}
