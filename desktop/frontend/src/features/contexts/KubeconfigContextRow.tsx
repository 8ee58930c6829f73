// One context of the Kubeconfig section: whether the sidebar shows it, its server, a connection
// test, switching to it, and the button that opens its proxy editor below the row.

import { Switch, Tooltip } from "radix-ui";
import { Shield } from "lucide-react";
import type { ReactNode } from "react";
import { testKubeconfigConnection } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { getAppState } from "../../store/appStore";
import { confirmExecCredential } from "../trust/execCredentialTrust";
import { switchContext } from "./contextSwitching";
import { contextKey } from "./keys";
import { FailureCause } from "./SidebarParts";
import type { DiscoveredContext } from "../../ipc/contextsWire";

export interface ContextTestResult {
  loading: boolean;
  version: string | null;
  error: string | null;
}

export const connectionTestCancelled = "Connection test cancelled.";

export function shortenText(text: string, max: number): string {
  return text.length <= max ? text : `${text.slice(0, max - 3)}...`;
}

/** Runs the connection test of one context, reporting each state. */
export async function testKubeconfigContext(
  context: DiscoveredContext,
  report: (key: string, result: ContextTestResult) => void,
): Promise<void> {
  const key = contextKey(context);
  report(key, { loading: true, version: null, error: null });
  try {
    const trusted = await confirmExecCredential(context.source, context.name);
    if (!trusted) return report(key, { loading: false, version: null, error: connectionTestCancelled });
    const version = await testKubeconfigConnection({ source: context.source, contextName: context.name });
    report(key, { loading: false, version, error: null });
  } catch (err) {
    report(key, { loading: false, version: null, error: errorText(err) });
  }
}

export function IconButton(props: {
  label: string;
  tip: string;
  testId?: string;
  onClick: () => void;
  children: ReactNode;
  active?: boolean;
}) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          className={props.active ? "kc-icon active" : "kc-icon"}
          aria-label={props.label}
          data-testid={props.testId}
          onClick={(e) => {
            e.stopPropagation();
            props.onClick();
          }}
        >
          {props.children}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="top">
          {props.tip}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function KubeconfigContextRow({
  context: c,
  hidden,
  isActive,
  test,
  proxyOpen,
  onShow,
  onTest,
  onToggleProxy,
  children,
}: {
  context: DiscoveredContext;
  hidden: boolean;
  isActive: boolean;
  test: ContextTestResult | undefined;
  proxyOpen: boolean;
  onShow: (shown: boolean) => void;
  onTest: () => void;
  onToggleProxy: () => void;
  /** The proxy editor, while it is open. */
  children: ReactNode;
}) {
  const key = contextKey(c);
  return (
    <div data-kc-row={key}>
      <div className={isActive ? "kc-row active" : "kc-row"} data-testid={`kc-row-${c.name}`}>
        <Switch.Root className="kc-switch" checked={!hidden} onCheckedChange={onShow} aria-label={`Show context ${c.name} in sidebar`}>
          <Switch.Thumb className="kc-switch-thumb" />
        </Switch.Root>
        <div className="kc-name">
          <div className={hidden ? "mono faded" : "mono"}>{c.name}</div>
          <div className="kc-server mono">{shortenText(c.clusterServer, 50)}</div>
        </div>
        <span className="kc-test">
          {test?.loading && <span className="sidebar-spinner small" role="progressbar" />}
          {test?.version && <span className="kc-version">{test.version}</span>}
          {test?.error && <span className="kc-failed">failed</span>}
        </span>
        <button type="button" className="small-button" data-testid="kc-test" disabled={!!test?.loading} onClick={onTest}>
          Test
        </button>
        {isActive && (
          <button type="button" className="small-button" onClick={() => getAppState().requestProxySetup()}>
            Reconnect
          </button>
        )}
        {isActive ? (
          <button type="button" className="small-button primary" disabled>
            Active
          </button>
        ) : (
          <button type="button" className="small-button outline" onClick={() => switchContext(c.source, c.name)}>
            Set active
          </button>
        )}
        <IconButton label="Proxy settings" tip="Proxy settings" active={proxyOpen} onClick={onToggleProxy}>
          <Shield size={12} />
        </IconButton>
      </div>
      {test?.error && (
        <div className="kc-test-cause">
          <FailureCause raw={test.error} server={c.clusterServer} testId="kc-test-cause" />
        </div>
      )}
      {children}
    </div>
  );
}
