// The permission matrix's session hook: one back-end session per set of
// inputs, driven batch by batch, with the commands it runs on wired in.

import { useEffect, useRef, useState } from "react";
import { newChannel } from "../../ipc/bridge";
import { kubernetesRbacMatrixDispose, kubernetesRbacMatrixNext, kubernetesRbacMatrixStart } from "../../ipc/commands";
import { newRequestId, usePanelSource, withSource } from "../resourceView/requests";
import { initialMatrixState, runPermissionMatrix, type MatrixControl, type MatrixDeps, type PermissionMatrixState } from "./matrix";
import type { Subject } from "./model";
import { cancelRbacRequest } from "./requests";

export const liveMatrixDeps: MatrixDeps = {
  newRequestId,
  start: (request) => kubernetesRbacMatrixStart({ request }),
  next: (sessionId, requestId, onProgress) => kubernetesRbacMatrixNext({ sessionId, requestId, onProgress: newChannel(onProgress) }),
  dispose: (sessionId) => {
    kubernetesRbacMatrixDispose({ sessionId }).catch(() => {});
  },
  cancel: cancelRbacRequest,
};

export interface MatrixInputs {
  subject: Subject;
  targetNamespace: string | null;
  context: string | null;
  refresh: number;
}

/** One session per set of inputs; a change of any input disposes of it and starts again. */
export function usePermissionMatrix(inputs: MatrixInputs, deps: MatrixDeps = liveMatrixDeps) {
  const source = usePanelSource();
  const [state, setState] = useState<PermissionMatrixState>(initialMatrixState);
  const control = useRef<MatrixControl | null>(null);
  const { subject, targetNamespace, context, refresh } = inputs;
  const enabled = subject.kind === "Self" || subject.name !== "";
  const key = JSON.stringify([subject, targetNamespace, context, refresh, source, enabled]);

  useEffect(() => {
    setState(initialMatrixState);
    const request = withSource(
      {
        subjectKind: subject.kind,
        subjectName: subject.name,
        subjectNamespace: subject.namespace,
        targetNamespace,
        context,
      },
      source,
    );
    const c = runPermissionMatrix(deps, request, enabled, setState);
    control.current = c;
    return () => {
      c.dispose();
      if (control.current === c) control.current = null;
    };
    // The key stands for every input.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, deps]);

  return { state, pause: () => control.current?.pause(), resume: () => control.current?.resume() };
}
