// What the application root calls of other modules. Tests replace single
// entries; the page uses the defaults.

import type { KubeconfigSource, ShellProfile } from "../ipc/types";
import { confirmExecCredential, contextNeedsProxySetup } from "../placeholders/contextSwitching";
import { openGuidePanel, openKnownIssuesPanel, openNoticesPanel, openWhatsNewPanel } from "../placeholders/documents";
import { createTerminalPanel } from "../placeholders/terminal";
import { checkForUpdatesFromMenu, runUpdateCheckAtStart } from "../placeholders/updates";
import type { WorkbenchPanel } from "../store/types";

export interface AppDeps {
  openGuidePanel: () => Promise<void>;
  openWhatsNewPanel: () => Promise<void>;
  openKnownIssuesPanel: () => Promise<void>;
  openNoticesPanel: () => Promise<void>;
  createTerminalPanel: (profile?: ShellProfile | null) => Promise<WorkbenchPanel>;
  confirmExecCredential: (source: KubeconfigSource, contextName: string) => Promise<boolean>;
  contextNeedsProxySetup: (contextName: string, source: KubeconfigSource, proxyUrl?: string | null) => boolean;
  runUpdateCheckAtStart: (isGone: () => boolean) => Promise<void>;
  checkForUpdatesFromMenu: (onRunning: (running: boolean) => void) => Promise<void>;
}

export const defaultDeps: AppDeps = {
  openGuidePanel,
  openWhatsNewPanel,
  openKnownIssuesPanel,
  openNoticesPanel,
  createTerminalPanel,
  confirmExecCredential,
  contextNeedsProxySetup,
  runUpdateCheckAtStart,
  checkForUpdatesFromMenu,
};
