// The Logs tab's container menu: every container the pod (or, for all pods, the pods) can show,
// chosen by check box or alone with Only.

import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import type { LogPod } from "../../ipc/explorerWire";
import type { LogChoice } from "./logPlan";

export function containerMenuText(chosen: string[], nonInit: string[]): string {
  if (nonInit.length > 1 && nonInit.every((n) => chosen.includes(n)) && chosen.length === nonInit.length) return "All containers";
  if (chosen.length > 2) return `${chosen.length} containers`;
  return chosen.join(", ");
}

/** Draws nothing when there is only one container to show. */
export function LogContainerPicker({
  pods,
  choice,
  chooseContainers,
}: {
  pods: readonly LogPod[];
  choice: LogChoice;
  chooseContainers: (containers: string[]) => void;
}) {
  const nonInit = choice.target ? choice.target.containers.filter((c) => !c.init).map((c) => c.name) : uniqueNonInit(pods);
  const offered = choice.target ? choice.target.containers : uniqueNonInit(pods).map((name) => ({ name, init: false }));
  const allChosen = nonInit.length > 1 && nonInit.every((n) => choice.containers.includes(n));
  if (offered.length <= 1) return null;
  return (
    <>
      <span data-testid="logs-container-label">Container</span>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button type="button" className="toolbar-picker" aria-label="logs-container">
            <span className="toolbar-picker-text">{containerMenuText(choice.containers, nonInit)}</span>
            <ChevronDown size={12} aria-hidden="true" />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu check-menu" align="start">
            {nonInit.length > 1 && (
              <>
                <DropdownMenu.CheckboxItem
                  className="menu-item"
                  checked={allChosen}
                  disabled={allChosen}
                  onCheckedChange={() => chooseContainers(offered.filter((c) => !c.init).map((c) => c.name))}
                >
                  <CheckMark />
                  All containers
                </DropdownMenu.CheckboxItem>
                <DropdownMenu.Separator className="menu-separator" />
              </>
            )}
            {offered.map((c) => {
              const checked = choice.containers.includes(c.name);
              const alone = checked && choice.containers.length === 1;
              return (
                <div key={c.name} className="check-menu-row">
                  <DropdownMenu.CheckboxItem
                    className="menu-item"
                    checked={checked}
                    disabled={alone}
                    onSelect={(e) => e.preventDefault()}
                    onCheckedChange={() => {
                      const next = offered.map((o) => o.name).filter((n) => (n === c.name ? !checked : choice.containers.includes(n)));
                      if (next.length) chooseContainers(next);
                    }}
                  >
                    <CheckMark />
                    {c.name}
                    {c.init ? " (init)" : ""}
                  </DropdownMenu.CheckboxItem>
                  {/* one click shows this container alone and closes the menu */}
                  <DropdownMenu.Item
                    className="menu-item only-item"
                    aria-label={`logs-container-only-${c.name}`}
                    title={`Show only ${c.name}`}
                    disabled={alone}
                    onSelect={() => chooseContainers([c.name])}
                  >
                    Only
                  </DropdownMenu.Item>
                </div>
              );
            })}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </>
  );
}

/** The check box's mark: a fixed slot, so checked and unchecked names line up. */
function CheckMark() {
  return (
    <span className="check-slot" aria-hidden="true">
      <DropdownMenu.ItemIndicator>
        <Check size={12} />
      </DropdownMenu.ItemIndicator>
    </span>
  );
}

function uniqueNonInit(pods: readonly LogPod[]): string[] {
  const out: string[] = [];
  for (const p of pods) for (const c of p.containers) if (!c.init && !out.includes(c.name)) out.push(c.name);
  return out;
}
