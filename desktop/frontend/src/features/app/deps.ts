// What the application root calls of other modules. Tests replace single
// entries; the page uses the defaults.

import type { ConnectionDeps } from "../contexts/connection";
import { contextNeedsProxySetup } from "../contexts/proxyPlan";
import { confirmExecCredential } from "../trust/execCredentialTrust";
import { openGuidePanel, openKnownIssuesPanel, openNoticesPanel, openWhatsNewPanel } from "../documents/documents";
import type { ShellProfile } from "../../ipc/settingsWire";
import { createTerminalPanel } from "../terminal/createTerminalPanel";
import { checkForUpdatesFromMenu, runUpdateCheckAtStart } from "../updates/updates";
import type { WorkbenchPanel } from "../workbench/panels";

export interface AppDeps extends ConnectionDeps {
  openGuidePanel: () => Promise<void>;
  openWhatsNewPanel: () => Promise<void>;
  openKnownIssuesPanel: () => Promise<void>;
  openNoticesPanel: () => Promise<void>;
  createTerminalPanel: (profile?: ShellProfile | null) => Promise<WorkbenchPanel>;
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
