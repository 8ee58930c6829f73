// "Subject access": pick a ServiceAccount, User, Group or the kubeconfig's own
// user, see the bindings that reach it and its permission matrix.

import { PanelTopClose, PanelTopOpen, RefreshCw } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Group, Panel, Separator, usePanelRef } from "react-resizable-panels";
import type { ObjectSelection } from "../resourceView/model";
import { IconButton } from "../../shared/ui";
import { AnalysisToolbar } from "./AnalysisToolbar";
import { BindingsPane, bindingsPaneMin } from "./BindingsPane";
import { selfSubject, type MatrixSubjectKind, type Subject } from "./model";
import { PermissionMatrix } from "./PermissionMatrix";
import { SubjectBindingsList } from "./SubjectBindingsList";
import { SubjectPicker } from "./SubjectPicker";
import { useSubjectLists } from "./useSubjectLists";

export function SubjectAccessView({
  context,
  namespace,
  panelId,
  onOpen,
  toolbarExtras,
  compact,
}: {
  context: string | null;
  namespace: string | null;
  panelId: string;
  onOpen: (s: ObjectSelection) => void;
  toolbarExtras: ReactNode;
  compact: boolean;
}) {
  const [kind, setKind] = useState<MatrixSubjectKind>("ServiceAccount");
  const [chosen, setChosen] = useState<Subject | null>(null);
  const [pickerShown, setPickerShown] = useState(true);
  const [bindingsShown, setBindingsShown] = useState(true);
  const [matrixTick, setMatrixTick] = useState(0);
  const lists = useSubjectLists(context, kind);

  const subject = kind === "Self" ? selfSubject : chosen;
  const chooseText = (text: string) => {
    const found = lists.subjectFor(text);
    if (found) setChosen(found);
  };

  const matrixPane = subject ? (
    <PermissionMatrix
      subject={subject}
      targetNamespace={namespace}
      context={context}
      refresh={matrixTick}
      onReload={() => setMatrixTick((t) => t + 1)}
      panelId={panelId}
    />
  ) : (
    <div className="secondary rbac-empty">Select a subject above to compute the access matrix.</div>
  );
  const withBindings = subject !== null && subject.kind !== "Self" && bindingsShown;
  const bindingsPanel = usePanelRef();

  return (
    <div className="rbac-view subject-access-view" data-testid="rbac-subject-access">
      <AnalysisToolbar title="Subject access" compact={compact} extras={toolbarExtras}>
        {pickerShown ? (
          <IconButton
            label="rbac-subjects-collapse"
            title="Hide subject picker (matrix takes full height)"
            onClick={() => setPickerShown(false)}
          >
            <PanelTopClose size={14} />
          </IconButton>
        ) : (
          <IconButton label="rbac-subjects-expand" title="Show subject picker" onClick={() => setPickerShown(true)}>
            <PanelTopOpen size={14} />
          </IconButton>
        )}
        <IconButton
          label="rbac-subjects-refresh"
          title="Refresh"
          disabled={lists.anyLoading}
          onClick={() => {
            lists.reloadAll();
            setMatrixTick((t) => t + 1);
          }}
        >
          <RefreshCw size={14} />
        </IconButton>
      </AnalysisToolbar>
      <div className="subject-access-body">
        {pickerShown && (
          <SubjectPicker
            panelId={panelId}
            kind={kind}
            chosenText={chosen ? (chosen.namespace ? `${chosen.namespace}/${chosen.name}` : chosen.name) : null}
            lists={lists}
            onKind={(k) => {
              setKind(k);
              setChosen(null);
            }}
            onUseSelf={() => setKind("Self")}
            onChooseText={chooseText}
            bindingsToggle={subject !== null && subject.kind !== "Self"}
            bindingsShown={bindingsShown}
            onToggleBindings={() => setBindingsShown((s) => !s)}
          />
        )}
        <div className="subject-split" style={{ minHeight: withBindings ? 340 : 240 }}>
          <Group orientation="vertical" id={`${panelId}-subject-split`}>
            {withBindings && subject && (
              <Panel id={`${panelId}-bindings`} defaultSize="30%" minSize={bindingsPaneMin} panelRef={bindingsPanel}>
                <BindingsPane panel={bindingsPanel} subjectKey={`${subject.kind}/${subject.namespace ?? ""}/${subject.name}/${matrixTick}`}>
                  <SubjectBindingsList subject={subject} context={context} refresh={matrixTick} onOpen={onOpen} />
                </BindingsPane>
              </Panel>
            )}
            {withBindings && <Separator className="workbench-separator row-resize" />}
            <Panel id={`${panelId}-matrix`} minSize="240px">
              <div className="subject-matrix-pane">{matrixPane}</div>
            </Panel>
          </Group>
        </div>
      </div>
    </div>
  );
}
