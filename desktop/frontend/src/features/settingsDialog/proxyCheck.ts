// The connectivity checks of the proxy form: each applies the edited, unsaved proxy settings of
// one context to the live connection and probes its cluster. Every awaited step lasts at least
// a second, so the running mark never flickers.

import { useState } from "react";
import { getHttpHeaderProxyLastError, kubernetesWrapperCheckConnectivity } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { getAppState } from "../../store/appStore";
import { applyProxyPlanForCheck } from "../contexts/contextSwitching";
import { proxyHeadersControlError } from "../contexts/proxyPlan";
import { usesSshTunnel } from "../settings/deferredSettings";
import { atLeastOneSecond, headersForCheck, socksCheckPlan, socksRecordValid } from "./proxyEditor";
import type { KubernetesContextSettings } from "../../ipc/settingsWire";

export interface CheckState {
  loading: boolean;
  success: boolean | null;
  error: string | null;
}
const idle: CheckState = { loading: false, success: null, error: null };

async function lastForwarderError(): Promise<string | null> {
  try {
    return await getHttpHeaderProxyLastError();
  } catch {
    return null;
  }
}

/** The check state of one open proxy form, whether its SSH fields show their errors, and the two checks. */
export function useProxyCheck(contextName: string) {
  const [check, setCheck] = useState<CheckState>(idle);
  const [validate, setValidate] = useState(false);

  const probe = async (onFalse: () => Promise<string>, onFailure: (err: unknown) => Promise<string>) => {
    try {
      const ok = await atLeastOneSecond(kubernetesWrapperCheckConnectivity({ contextName }));
      if (ok) {
        setCheck({ loading: false, success: true, error: null });
        getAppState().setReFetchKubernetesNamespaces(true);
      } else {
        setCheck({ loading: false, success: false, error: await onFalse() });
      }
    } catch (err) {
      setCheck({ loading: false, success: false, error: await onFailure(err) });
    }
  };

  const httpCheck = async (record: KubernetesContextSettings, proxyUrl: string) => {
    if (check.loading) return;
    const headers = headersForCheck(record, proxyUrl);
    // A header that could break its line never leaves the page.
    const invalid = proxyHeadersControlError(headers);
    if (invalid !== null) {
      setCheck({ loading: false, success: false, error: invalid });
      return;
    }
    setCheck({ loading: true, success: null, error: null });
    if (headers.length === 0) {
      await probe(
        async () => "Cluster health check failed",
        async (err) => errorText(err),
      );
      return;
    }
    let applied: true | { message: string };
    try {
      applied = await atLeastOneSecond(
        applyProxyPlanForCheck(contextName, {
          mode: "httpHeaders",
          headers,
          enableWslListener: getAppState().enableWslSocksListener,
          expectedUpstream: record.kubernetesContextHttpProxySettings?.upstreamProxyOrigin ?? null,
        }),
      );
    } catch (err) {
      applied = { message: errorText(err) };
    }
    if (applied !== true) {
      const message = applied.message;
      setCheck({ loading: false, success: false, error: (await lastForwarderError()) ?? message });
      return;
    }
    await probe(
      async () => (await lastForwarderError()) ?? "Cluster health check failed",
      async (err) => (await lastForwarderError()) ?? errorText(err),
    );
  };

  const socksCheck = async (record: KubernetesContextSettings, proxyUrl: string) => {
    if (check.loading) return;
    const socks = record.kubernetesContextSocksProxySettings;
    if (usesSshTunnel(socks)) setValidate(true);
    if (!socksRecordValid(socks)) return;
    setCheck({ loading: true, success: null, error: null });
    const plan = socksCheckPlan(record, proxyUrl, getAppState().enableWslSocksListener);
    let applied: true | { message: string };
    if ("message" in plan && !("mode" in plan)) {
      applied = plan;
    } else {
      try {
        applied = await atLeastOneSecond(applyProxyPlanForCheck(contextName, plan));
      } catch (err) {
        applied = { message: errorText(err) };
      }
    }
    if (applied !== true) {
      setCheck({ loading: false, success: false, error: applied.message });
      return;
    }
    await probe(
      async () => "Cluster health check failed",
      async (err) => errorText(err),
    );
  };

  return { check, validate, setValidate, reset: () => setCheck(idle), httpCheck, socksCheck };
}
