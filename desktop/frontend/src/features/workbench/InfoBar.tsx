// The workbench's info bar: the terminal menu helper's hint, else the active
// terminal's info and the highlighted completion's description, or the hint
// of the active panel of another kind.

import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";

export function InfoBar() {
  const kvelmHint = useAppStore((s) => s.kvelmHint);
  const active = useAppStore((s) => s.panels.find((p) => p.isActive) ?? null);
  const hint = useAppStore((s) => (active ? (s.panelHints[active.id] ?? "") : ""));
  // The completion list marks its highlighted entry; the info bar shows that entry's description.
  const completion = useAppStore((s) => s.terminalAutocompleteFilteredData.find((i) => i.isCurrent)?.description ?? null);
  const isTerminal = active?.type === PanelType.Terminal;
  return (
    <div className="info-bar workbench-info mono" data-testid="workbench-info-bar">
      {kvelmHint !== "" ? (
        kvelmHint
      ) : (
        <>
          {isTerminal && active.additionalInfo}
          {completion !== null && <span className="info-completion">{completion}</span>}
          {!isTerminal && hint}
        </>
      )}
    </div>
  );
}
