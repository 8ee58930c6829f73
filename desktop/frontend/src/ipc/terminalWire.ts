// Wire records of terminals: pty sessions, kubectl completion and editing, the
// helper's panel state, and tools.
// Key conventions as in src/ipc/wire.ts.

export interface BundledKubectl {
  version: string | null;
  available: boolean;
  /** Why there is no built-in kubectl; null (or absent from older answers) when there is one. */
  absentReason?: string | null;
}
/** The kubectl a new terminal finds on its PATH, and what its `version --client` printed. */
export interface PathKubectl {
  path: string;
  version: string | null;
  versionProblem: string | null;
}
export interface ToolsStatus {
  bundledKubectl: BundledKubectl;
  wslKubectl: null;
  pathKubectl?: PathKubectl | null;
}
export interface PtySpawnArgs {
  file: string;
  args: string[];
  cols: number;
  rows: number;
  name: string | null;
  cwd: string | null;
  env: Record<string, string> | null;
  terminalId: string | null;
  enableBuiltInEditor: boolean | null;
  useBundledKubectl: boolean | null;
  distribution: string | null;
}
export interface PtyDataPayload {
  pid: number;
  /** The bytes of one read; the window's bridge hands them over as a Uint8Array. */
  data: Uint8Array | number[];
}
export interface PtyExitPayload {
  pid: number;
  exit_code: number;
}
export interface CompletionItem {
  option: string;
  description: string | null;
  isFlag: boolean;
  isFile: boolean;
  isDirectory: boolean;
}
export interface CompletionResult {
  items: CompletionItem[];
  directive: number;
  needsFileCompletion: boolean;
}
export interface ZshAliasDir {
  dir: string;
  userZdotdir: string | null;
}
export interface KubectlEditEventPayload {
  editDataFileContent: string;
  editDataFilePath: string;
  pausedTerminalId: string;
}
export interface PanelStatePanel {
  id: string;
  label: string;
  active: boolean;
}
export interface PanelStateCell {
  label: string | null;
}
export interface PanelState {
  panels: PanelStatePanel[];
  cells: PanelStateCell[];
}
export interface SaveOrCancelEditArgs {
  terminalId: string;
  editDataFilePath: string;
  editDataFileContent: string;
  shouldSaveChanges: boolean;
}
