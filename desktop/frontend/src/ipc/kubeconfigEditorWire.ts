// Wire records of the kubeconfig editor: reading, writing and checking kubeconfig files.
// Key conventions as in src/ipc/wire.ts.

export interface KubeconfigEditorFile {
  path: string;
  content: string;
  sha256: string;
  isWsl: boolean;
  isWritable: boolean;
}

export type KubeconfigEditorWriteResult =
  { outcome: "written"; sha256: string; backupPath: string | null } | { outcome: "conflict"; diskSha256: string };

export interface KubeconfigPathCheck {
  path: string;
  exists: boolean;
}
