import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeAll, describe, expect, it } from "vitest";
import { NavTree, type NavItem } from "./NavTree";

const items: NavItem[] = ["Pod", "Service", "Secret"].map((k) => ({ key: `/${k}`, label: k, testId: `kind-${k}` }));
const search = (q: string) => items.filter((i) => i.label.toLowerCase().includes(q.trim().toLowerCase()));

function Kinds({ initial = "/Secret" }: { initial?: string }) {
  const [selected, setSelected] = useState<string | null>(initial);
  return (
    <>
      <NavTree
        groups={[{ title: "Core", items }]}
        selectedKey={selected}
        onSelect={setSelected}
        search={search}
        searchPlaceholder="Jump to kind"
        searchLabel="kind-search"
        defaultCollapsed={[]}
        loading={false}
        error={null}
        noMatchText="No matching kinds."
      />
      <output data-testid="selected">{selected}</output>
    </>
  );
}

const typeQuery = (q: string) => {
  const box = screen.getByLabelText<HTMLInputElement>("kind-search");
  box.focus();
  fireEvent.change(box, { target: { value: q } });
  return box;
};

describe("kind search box", () => {
  beforeAll(() => {
    Element.prototype.scrollIntoView ??= () => undefined;
  });

  it("Enter selects the first result, clears the query and leaves the box", () => {
    render(<Kinds />);
    const box = typeQuery("serv");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(screen.getByTestId("selected")).toHaveTextContent("/Service");
    expect(box.value).toBe("");
    expect(document.activeElement).not.toBe(box);
  });

  it.each([
    { query: "se", selected: "/Service", next: "/Secret" },
    { query: "se", selected: "/Pod", next: "/Service" },
    { query: "", selected: "/Pod", next: "/Service" },
  ])("Down with query $query moves into the list and picks nothing; the list's Down goes on from there", ({ query, selected, next }) => {
    render(<Kinds initial={selected} />);
    fireEvent.keyDown(typeQuery(query), { key: "ArrowDown" });
    const list = screen.getByTestId("nav-tree-list");
    expect(document.activeElement).toBe(list);
    expect(screen.getByTestId("selected")).toHaveTextContent(selected);
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(screen.getByTestId("selected")).toHaveTextContent(next);
  });

  it("Escape clears the query and shows the groups again", () => {
    render(<Kinds />);
    const box = typeQuery("zzz");
    expect(screen.getByText("No matching kinds.")).toBeInTheDocument();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.value).toBe("");
    expect(screen.getAllByTestId(/^kind-/)).toHaveLength(3);
  });
});
