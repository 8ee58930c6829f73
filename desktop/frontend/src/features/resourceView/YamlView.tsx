// The YAML tab: the object in a read-only editor, with the field-manager, wrap and copy controls.

import { useMemo, useState, type ReactNode } from "react";
import type { ExplorerObject } from "../../ipc/explorerWire";
import { copyToClipboard, Spinner, TextToggle } from "../../shared/ui";
import { CodeEditor } from "../editor/CodeEditor";
import { readOnlyViewerOptions } from "../editor/options";
import type { RequestState } from "./requests";

export function YamlView({
  object,
  managedFields,
  setManagedFields,
  objectError,
}: {
  object: RequestState<ExplorerObject>;
  managedFields: boolean;
  setManagedFields: (on: boolean) => void;
  objectError: ReactNode;
}) {
  const [wrap, setWrap] = useState(false);
  const options = useMemo(() => readOnlyViewerOptions(wrap), [wrap]);
  const yaml = object.data?.yaml ?? null;
  return (
    <div className="yaml-view">
      <div className="detail-toolbar">
        <TextToggle
          label="explorer-managed-fields"
          pressed={managedFields}
          onToggle={() => setManagedFields(!managedFields)}
          title="Show metadata.managedFields: which client (kubectl, Helm, an operator) last set each field, and when. Useful for finding who changed something, or why an edit keeps reverting. Hidden by default, as in kubectl get -o yaml."
        >
          Field managers
        </TextToggle>
        <TextToggle
          label="yaml-wrap"
          pressed={wrap}
          onToggle={() => setWrap(!wrap)}
          title={wrap ? "Disable word wrap" : "Enable word wrap"}
        >
          Wrap
        </TextToggle>
        <button
          type="button"
          className="outline-button small"
          aria-label="yaml-copy"
          disabled={!yaml}
          onClick={() => yaml && void copyToClipboard(yaml, "YAML")}
        >
          Copy YAML
        </button>
      </div>
      {object.error ? (
        objectError
      ) : yaml === null ? (
        <Spinner />
      ) : (
        <CodeEditor value={yaml} language="yaml" options={options} testId="explorer-yaml" />
      )}
    </div>
  );
}
