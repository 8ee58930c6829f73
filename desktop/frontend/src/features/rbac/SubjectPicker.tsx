// The subject picker of the Subject access view: the kind, then the subject of
// that kind from its list (or a typed name), with the list's failure, partial
// notice and note, and the toggle of the bindings pane.

import { RefreshCw } from "lucide-react";
import { useFailureText } from "../resourceView/requests";
import { IconButton, PanelError } from "../../shared/ui";
import type { MatrixSubjectKind } from "./model";
import { SubjectCombobox } from "./SubjectCombobox";
import type { useSubjectLists } from "./useSubjectLists";

const kindChoices: { value: MatrixSubjectKind; label: string }[] = [
  { value: "Self", label: "Self (kubeconfig user)" },
  { value: "ServiceAccount", label: "ServiceAccount" },
  { value: "User", label: "User" },
  { value: "Group", label: "Group" },
];

const listNotes: Partial<Record<MatrixSubjectKind, string>> = {
  User: "Kubernetes keeps no list of users, so only users named in a binding are listed. Someone who gets access only through a group is missing; type their name to inspect them. Their groups are not known to the cluster, so access granted through a group is not included.",
  Group: "Kubernetes keeps no list of groups, so only groups named in a binding are listed. Type any group name to inspect it.",
};

export function SubjectPicker({
  panelId,
  kind,
  chosenText,
  lists,
  onKind,
  onUseSelf,
  onChooseText,
  bindingsToggle,
  bindingsShown,
  onToggleBindings,
}: {
  panelId: string;
  kind: MatrixSubjectKind;
  /** The chosen subject as the combobox shows it. */
  chosenText: string | null;
  lists: ReturnType<typeof useSubjectLists>;
  /** A kind chosen from the radio group; the chosen subject is cleared with it. */
  onKind: (kind: MatrixSubjectKind) => void;
  onUseSelf: () => void;
  onChooseText: (text: string) => void;
  /** Whether a subject with bindings is chosen, so that the pane can be toggled. */
  bindingsToggle: boolean;
  bindingsShown: boolean;
  onToggleBindings: () => void;
}) {
  const describeFailure = useFailureText();
  const { list, options, truncated, reloadKind } = lists;
  return (
    <div className="subject-picker">
      <div className="subject-kinds" role="radiogroup" aria-label="Subject kind">
        {kindChoices.map((k) => (
          <label key={k.value} className="subject-kind">
            <input
              type="radio"
              name={`subject-kind-${panelId}`}
              value={k.value}
              checked={kind === k.value}
              onChange={() => onKind(k.value)}
            />
            {k.label}
          </label>
        ))}
      </div>
      {kind === "Self" ? (
        <div className="secondary small">
          Shows permissions for the current kubeconfig user, including group memberships and cloud authorization.
        </div>
      ) : (
        <>
          <div className="subject-choose">
            <span className="small secondary">{kind}</span>
            <SubjectCombobox kind={kind} options={options} loading={list.isLoading} value={chosenText} onChoose={onChooseText} />
            <IconButton label={`reload-${kind}`} title="Reload" disabled={list.isLoading} onClick={reloadKind}>
              <RefreshCw size={14} />
            </IconButton>
          </div>
          {list.error && (
            <PanelError
              message={`${kind} list error: ${describeFailure(list.error)}`}
              onRetry={reloadKind}
              actions={
                <button type="button" className="outline-button" data-testid="rbac-subject-use-self" onClick={onUseSelf}>
                  Show my own access (Self)
                </button>
              }
            />
          )}
          {truncated && <div className="warn-text small">Subject discovery is partial. Refresh to try again.</div>}
          {listNotes[kind] && (
            <div className="secondary small" data-testid="rbac-subject-list-note">
              {listNotes[kind]}
            </div>
          )}
        </>
      )}
      {bindingsToggle && (
        <button type="button" className="ghost-button small" aria-label="rbac-bindings-toggle" onClick={onToggleBindings}>
          {bindingsShown ? "Hide bindings" : "Show bindings"}
        </button>
      )}
    </div>
  );
}
