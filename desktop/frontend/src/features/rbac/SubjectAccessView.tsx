// "Subject access": pick a ServiceAccount, User, Group or the kubeconfig's own
// user, see the bindings that reach it and its permission matrix.

import { useFailureText } from "../resourceView/requests";
import { Popover } from "radix-ui";
import { Check, ChevronsUpDown, PanelTopClose, PanelTopOpen, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { Group, Panel, Separator, usePanelRef, type PanelImperativeHandle } from "react-resizable-panels";
import type { ObjectSelection } from "../resourceView/model";
import { IconButton, PanelError } from "../../shared/ui";
import { selfSubject, type MatrixSubjectKind, type Subject } from "./model";
import { PermissionMatrix } from "./PermissionMatrix";
import { useRbacRequest } from "./requests";
import { SubjectBindingsList } from "./SubjectBindingsList";

/** The bindings pane's least height, in pixels. */
const bindingsPaneMin = 80;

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

/** The options a search text leaves, with the extra "Inspect" item for free names. */
export function comboItems(options: readonly string[], search: string, freeNames: boolean): { extra: string | null; shown: string[] } {
  const q = search.trim().toLowerCase();
  const shown = options.filter((o) => o.toLowerCase().includes(q));
  const text = search.trim();
  const extra = freeNames && text !== "" && !options.includes(text) ? text : null;
  return { extra, shown };
}

function SubjectCombobox({
  kind,
  options,
  value,
  loading,
  onChoose,
}: {
  kind: MatrixSubjectKind;
  options: string[];
  value: string | null;
  loading: boolean;
  onChoose: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [cursor, setCursor] = useState(0);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const freeNames = kind === "User" || kind === "Group";
  const { extra, shown } = comboItems(options, search, freeNames);
  const items = extra !== null ? [extra, ...shown] : shown;
  const choose = (text: string) => {
    onChoose(text);
    setOpen(false);
  };
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) {
          setSearch("");
          setCursor(0);
        }
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" className="select-button subject-combobox" aria-label={`Select ${kind}`}>
          <span className="mono">{value ?? `Select ${kind}`}</span>
          <ChevronsUpDown size={12} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover subject-menu"
          align="start"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            searchRef.current?.focus();
          }}
        >
          <input
            ref={searchRef}
            className="text-input"
            value={search}
            aria-label={`Search ${kind}`}
            placeholder={freeNames ? "Search or enter a name" : "Search namespace/name"}
            onChange={(e) => {
              setSearch(e.target.value);
              setCursor(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                const pick = items[Math.min(cursor, items.length - 1)];
                if (pick !== undefined) choose(pick);
                else setOpen(false);
              } else if (e.key === "ArrowDown") {
                e.preventDefault();
                setCursor((c) => Math.min(items.length - 1, c + 1));
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                setCursor((c) => Math.max(0, c - 1));
              } else if (e.key !== "Escape" && e.key !== "Tab") {
                e.stopPropagation();
              }
            }}
          />
          <div className="subject-menu-list" role="listbox" style={{ maxHeight: 320 }}>
            {loading && <div className="secondary small">Loading subjects...</div>}
            {!loading && items.length === 0 && <div className="secondary small">No matching subjects.</div>}
            {items.map((item, i) => (
              <div
                key={i === 0 && extra !== null ? `extra:${item}` : item}
                role="option"
                aria-selected={i === cursor}
                className="menu-item subject-option"
                data-testid="rbac-subject-option"
                data-active={i === cursor ? "true" : "false"}
                onMouseEnter={() => setCursor(i)}
                onClick={() => choose(item)}
              >
                {i === 0 && extra !== null ? `Inspect "${item}"` : item}
                {value === item && !(i === 0 && extra !== null) && <Check size={12} />}
              </div>
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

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
  const describeFailure = useFailureText();
  const [kind, setKind] = useState<MatrixSubjectKind>("ServiceAccount");
  const [chosen, setChosen] = useState<Subject | null>(null);
  const [pickerShown, setPickerShown] = useState(true);
  const [bindingsShown, setBindingsShown] = useState(true);
  const [accountsTick, setAccountsTick] = useState(0);
  const [namesTick, setNamesTick] = useState(0);
  const [matrixTick, setMatrixTick] = useState(0);

  const accounts = useRbacRequest(
    "kubernetes_rbac_list_service_accounts",
    useMemo(() => ({ namespace: null, context }), [context]),
    accountsTick,
  );
  const names = useRbacRequest(
    "kubernetes_rbac_list_users_and_groups",
    useMemo(() => ({ context }), [context]),
    namesTick,
  );
  const accountOptions = useMemo(
    () => (accounts.data?.items ?? []).map((a) => `${a.namespace}/${a.name}`).sort((a, b) => a.localeCompare(b)),
    [accounts.data],
  );

  const subject = kind === "Self" ? selfSubject : chosen;
  const list = kind === "ServiceAccount" ? accounts : names;
  const options = kind === "ServiceAccount" ? accountOptions : kind === "User" ? (names.data?.users ?? []) : (names.data?.groups ?? []);
  const truncated = kind === "ServiceAccount" ? accounts.data?.truncated : names.data?.truncated;
  const reloadKind = () => (kind === "ServiceAccount" ? setAccountsTick((t) => t + 1) : setNamesTick((t) => t + 1));

  const chooseText = (text: string) => {
    if (kind === "ServiceAccount") {
      const found = accounts.data?.items.find((a) => `${a.namespace}/${a.name}` === text);
      if (found) setChosen({ kind, name: found.name, namespace: found.namespace });
    } else setChosen({ kind, name: text, namespace: null });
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
      <div className="table-toolbar">
        <div className="table-toolbar-main">
          {toolbarExtras}
          <span className={compact ? "table-title small" : "table-title"}>Subject access</span>
          <span className="toolbar-spacer" />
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
            disabled={accounts.isLoading || names.isLoading}
            onClick={() => {
              setAccountsTick((t) => t + 1);
              setNamesTick((t) => t + 1);
              setMatrixTick((t) => t + 1);
            }}
          >
            <RefreshCw size={14} />
          </IconButton>
        </div>
      </div>
      <div className="subject-access-body">
        {pickerShown && (
          <div className="subject-picker">
            <div className="subject-kinds" role="radiogroup" aria-label="Subject kind">
              {kindChoices.map((k) => (
                <label key={k.value} className="subject-kind">
                  <input
                    type="radio"
                    name={`subject-kind-${panelId}`}
                    value={k.value}
                    checked={kind === k.value}
                    onChange={() => {
                      setKind(k.value);
                      setChosen(null);
                    }}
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
                  <SubjectCombobox
                    kind={kind}
                    options={options}
                    loading={list.isLoading}
                    value={chosen ? (chosen.namespace ? `${chosen.namespace}/${chosen.name}` : chosen.name) : null}
                    onChoose={chooseText}
                  />
                  <IconButton label={`reload-${kind}`} title="Reload" disabled={list.isLoading} onClick={reloadKind}>
                    <RefreshCw size={14} />
                  </IconButton>
                </div>
                {list.error && (
                  <PanelError
                    message={`${kind} list error: ${describeFailure(list.error)}`}
                    onRetry={reloadKind}
                    actions={
                      <button type="button" className="outline-button" data-testid="rbac-subject-use-self" onClick={() => setKind("Self")}>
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
            {subject !== null && subject.kind !== "Self" && (
              <button
                type="button"
                className="ghost-button small"
                aria-label="rbac-bindings-toggle"
                onClick={() => setBindingsShown((s) => !s)}
              >
                {bindingsShown ? "Hide bindings" : "Show bindings"}
              </button>
            )}
          </div>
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

/**
 * The bindings pane: it starts at its share of the split, or at the height of its list when the
 * list is shorter, so that the matrix below takes the rest. Fitted once per subject and reload;
 * the user's own dragging is left alone after that.
 */
function BindingsPane({
  panel,
  subjectKey,
  children,
}: {
  panel: RefObject<PanelImperativeHandle | null>;
  subjectKey: string;
  children: ReactNode;
}) {
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = content.current;
    if (!el) return;
    let fitted = false;
    const fit = () => {
      const list = el.querySelector("[data-testid=subject-bindings]");
      const handle = panel.current;
      if (fitted || !list || !handle) return;
      fitted = true;
      const needed = Math.ceil(el.getBoundingClientRect().height) + 1;
      if (needed < handle.getSize().inPixels) handle.resize(Math.max(bindingsPaneMin, needed));
    };
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    observer?.observe(el);
    fit();
    return () => observer?.disconnect();
  }, [panel, subjectKey]);
  return (
    <div className="subject-bindings-pane">
      <div ref={content}>{children}</div>
    </div>
  );
}
