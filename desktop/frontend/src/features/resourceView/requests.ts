// Cluster reads of the explorer and the RBAC viewer: each call carries a fresh request id; a call
// whose answer is no longer wanted is cancelled by that id and its late answer
// dropped, so what is shown is always the newest request's answer.

import { createContext, useContext, useEffect, useRef, useState } from "react";
import { cancelResourceExplorerOperation, invokeCommand, type CommandName, type CommandResult } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import type { ErrorCode, KubeconfigSourceRef } from "../../ipc/wire";
import { failureSentence } from "../../shared/failureText";

export function newRequestId(): string {
  return crypto.randomUUID();
}

export function cancelRequest(requestId: string): void {
  cancelResourceExplorerOperation({ requestId }).catch(() => {});
}

/** The kubeconfig source of the enclosing panel, added to its cluster reads. */
export const PanelSourceContext = createContext<KubeconfigSourceRef | null>(null);

export function usePanelSource(): KubeconfigSourceRef | null {
  return useContext(PanelSourceContext);
}

/** The cluster address of the enclosing panel's context, when the page knows it. */
export const PanelServerContext = createContext<string | null>(null);

/** The failed proxy set-up of the enclosing panel's context, as its alert words it. */
export const PanelSetupFailureContext = createContext<string | null>(null);

/** Turns a failed cluster read of the enclosing panel into a sentence naming its cluster. */
export function useFailureText(): (raw: string) => string {
  const server = useContext(PanelServerContext);
  const setupFailure = useContext(PanelSetupFailureContext);
  return (raw) => failureSentence(raw, server, setupFailure);
}

export function withSource<A extends object>(args: A, source: KubeconfigSourceRef | null): A & { kubeconfigSource?: KubeconfigSourceRef } {
  return source ? { ...args, kubeconfigSource: source } : args;
}

export interface RequestState<T> {
  data: T | null;
  isLoading: boolean;
  error: string | null;
  errorCode: ErrorCode | null;
}

type ExplorerCommand =
  | "resource_explorer_list_kinds"
  | "resource_explorer_list"
  | "resource_explorer_get_object"
  | "resource_explorer_list_events"
  | "resource_explorer_related"
  | "resource_explorer_log_targets";

type ArgsWithoutId<K extends ExplorerCommand> = Omit<Parameters<typeof invokeCommand<K>>[1], "requestId" | "kubeconfigSource">;

/** How a family of commands is called: where its request id and source go, and how a call is cancelled. */
export interface RequestCalls {
  withIds: (args: object, source: KubeconfigSourceRef | null, requestId: string) => object;
  cancel: (requestId: string) => void;
}

export const explorerCalls: RequestCalls = {
  withIds: (args, source, requestId) => ({ ...withSource(args, source), requestId }),
  cancel: cancelRequest,
};

interface RunState<T> extends RequestState<T> {
  key: string;
}

export function requestKey(args: object | null, source: KubeconfigSourceRef | null): string {
  return args === null ? "" : JSON.stringify(withSource(args, source));
}

/**
 * Runs `command` whenever its arguments, the panel's source or `tick` change;
 * a refresh (same arguments) keeps the shown data while it loads. A superseded
 * call is cancelled through `calls` and its late answer dropped.
 */
export function useExplorerRequest<K extends ExplorerCommand>(
  command: K,
  args: ArgsWithoutId<K> | null,
  tick: number,
): RequestState<CommandResult<K>>;
export function useExplorerRequest<K extends CommandName>(
  command: K,
  args: object | null,
  tick: number,
  calls: RequestCalls,
): RequestState<CommandResult<K>>;
export function useExplorerRequest(
  command: CommandName,
  args: object | null,
  tick: number,
  calls: RequestCalls = explorerCalls,
): RequestState<unknown> {
  const source = usePanelSource();
  // The command is part of the key, so that a call site switching commands never keeps another command's data.
  const argsKey = requestKey(args, source);
  const key = argsKey === "" ? "" : `${command} ${argsKey}`;
  const [state, setState] = useState<RunState<unknown>>({
    key: "",
    data: null,
    isLoading: false,
    error: null,
    errorCode: null,
  });
  const latestArgs = useRef(args);
  latestArgs.current = args;
  const lastKey = useRef<string | null>(null);

  useEffect(() => {
    const refresh = lastKey.current === key;
    lastKey.current = key;
    if (key === "") {
      setState({ key, data: null, isLoading: false, error: null, errorCode: null });
      return;
    }
    const requestId = newRequestId();
    let pending = true;
    let live = true;
    setState((prev) => ({
      key,
      data: refresh && prev.key === key ? prev.data : null,
      isLoading: true,
      error: null,
      errorCode: null,
    }));
    const full = calls.withIds(latestArgs.current as object, source, requestId);
    (invokeCommand as (cmd: CommandName, args: object) => Promise<unknown>)(command, full).then(
      (data) => {
        pending = false;
        if (live) setState({ key, data, isLoading: false, error: null, errorCode: null });
      },
      (err: unknown) => {
        pending = false;
        if (!live) return;
        const info = toErrorInfo(err);
        setState((prev) => ({
          key,
          data: refresh && prev.key === key ? prev.data : null,
          isLoading: false,
          error: info.message,
          errorCode: info.code,
        }));
      },
    );
    return () => {
      live = false;
      if (pending) calls.cancel(requestId);
    };
    // The key stands for the command, the arguments and the source.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, tick]);

  if (state.key !== key) return { data: null, isLoading: key !== "", error: null, errorCode: null };
  return state;
}
