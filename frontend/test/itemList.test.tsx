import { act, fireEvent, render, screen } from "@testing-library/react";
import { useCallback, useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ItemListPanel, listKeyTarget, onlyRemovedFrom, type ItemListPanelProps } from "../src/workbench/ItemListPanel";
import { consumableItem } from "./items";

// Counts the sortable rows that render: each one that does runs its drag hooks again.
const sortableRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("@dnd-kit/sortable", async (importOriginal) => {
  const actual = await importOriginal<typeof import("@dnd-kit/sortable")>();
  return {
    ...actual,
    useSortable: (...args: Parameters<typeof actual.useSortable>) => {
      sortableRenders.count += 1;
      return actual.useSortable(...args);
    },
  };
});

const items = Array.from({ length: 8000 }, (_, index) => consumableItem(`item_${index}`));

function List(props: Partial<ItemListPanelProps> & { onSelect?: (item: ConsumableItem) => void }) {
  const [current, setCurrent] = useState<string | null>(props.currentItemId ?? null);
  // Stable, as the workbench's is: the rows are memoised on it.
  const onSelect = useRef(props.onSelect);
  onSelect.current = props.onSelect;
  const select = useCallback((item: ConsumableItem) => {
    onSelect.current?.(item);
    setCurrent(item.id);
  }, []);
  return (
    <ItemListPanel
      view="inbox"
      items={items}
      currentItemId={current}
      loading={false}
      showSpace={false}
      sortable={false}
      searchInput=""
      searchActive={false}
      searchPending={false}
      searchLoading={false}
      searchResults={[]}
      searchCut="none"
      onSearchInputChange={() => undefined}
      onClearSearch={() => undefined}
      onSelectItem={select}
      onOpenSearchResult={() => undefined}
      onDragEnd={() => undefined}
      {...props}
    />
  );
}

const tabStops = () => screen.getAllByRole("option").filter((row) => row.tabIndex === 0);

describe("the view list as one listbox", () => {
  it("moves by arrow, page, Home and End, and leaves modified arrows and other keys alone", () => {
    const none = { altKey: false, ctrlKey: false, metaKey: false, shiftKey: false };
    const cases: Array<[string, Partial<KeyboardEvent>, number, number | null]> = [
      ["page down", { key: "PageDown" }, 1, 5],
      ["page down near the end", { key: "PageDown" }, 7, 9],
      ["page up", { key: "PageUp" }, 8, 4],
      ["page up near the start", { key: "PageUp" }, 2, 0],
      ["down", { key: "ArrowDown" }, 3, 4],
      ["down at the end", { key: "ArrowDown" }, 9, 9],
      ["up", { key: "ArrowUp" }, 3, 2],
      ["up at the start", { key: "ArrowUp" }, 0, 0],
      ["home", { key: "Home" }, 5, 0],
      ["end", { key: "End" }, 5, 9],
      ["tab", { key: "Tab" }, 5, null],
      ["space shortcut", { key: "ArrowDown", altKey: true, ctrlKey: true }, 5, null],
      ["shift", { key: "ArrowUp", shiftKey: true }, 5, null],
    ];
    for (const [name, event, index, expected] of cases) {
      expect(listKeyTarget({ ...none, key: "", ...event }, index, 10, 4), name).toBe(expected);
    }
    expect(listKeyTarget({ ...none, key: "End" }, 0, 0)).toBeNull();
  });

  it("is a single Tab stop among 8,000 rows, at the current item, else the first row", () => {
    const { unmount } = render(<List />);
    expect(screen.getByRole("listbox", { name: "Inbox items" })).toBeInTheDocument();
    expect(tabStops().map((row) => row.dataset.itemId)).toEqual(["item_0"]);
    unmount();
    render(<List currentItemId="item_4000" />);
    expect(tabStops().map((row) => row.dataset.itemId)).toEqual(["item_4000"]);
    expect(screen.getByRole("option", { selected: true })).toHaveAttribute("data-item-id", "item_4000");
  });

  it("the arrow keys move the focus and the selection, and the Tab stop follows", () => {
    const onSelect = vi.fn();
    render(<List currentItemId="item_0" onSelect={onSelect} />);
    const first = tabStops()[0];
    act(() => first.focus());
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(document.activeElement).toHaveAttribute("data-item-id", "item_1");
    expect(onSelect).toHaveBeenLastCalledWith(items[1]);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement).toHaveAttribute("data-item-id", "item_7999");
    expect(tabStops().map((row) => row.dataset.itemId)).toEqual(["item_7999"]);
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement).toHaveAttribute("data-item-id", "item_0");
    expect(onSelect).toHaveBeenCalledTimes(3);
    // A Space shortcut is the window's, not the list's.
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown", altKey: true, ctrlKey: true });
    expect(document.activeElement).toHaveAttribute("data-item-id", "item_0");
    expect(onSelect).toHaveBeenCalledTimes(3);
  });

  it("every row says its place in the whole view, and a row leaving renumbers those after it", () => {
    const shown = items.slice(0, 300);
    const places = () =>
      screen
        .getAllByRole("option")
        .slice(0, 3)
        .map((row) => [row.dataset.itemId, row.getAttribute("aria-posinset"), row.getAttribute("aria-setsize")]);
    const { rerender } = render(<List sortable items={shown} total={8000} />);
    expect(places()).toEqual([
      ["item_0", "1", "8000"],
      ["item_1", "2", "8000"],
      ["item_2", "3", "8000"],
    ]);
    rerender(<List sortable items={shown.slice(1)} total={7999} />);
    expect(places()).toEqual([
      ["item_1", "1", "7999"],
      ["item_2", "2", "7999"],
      ["item_3", "3", "7999"],
    ]);
  });

  it("a sortable list keeps a single Tab stop over the sortable attributes", () => {
    render(<List sortable currentItemId="item_2" />);
    expect(tabStops().map((row) => row.dataset.itemId)).toEqual(["item_2"]);
    expect(screen.getAllByRole("option").length).toBeGreaterThan(1);
  });

  // A live region among the rows is a child the listbox may not have; one in
  // the page's body came and went with the list, which laid out the page.
  it("a sortable list's drag announcements stay beside the listbox as the list comes and goes", () => {
    const bodyChildren = () => [...document.body.children];
    const { rerender } = render(<List sortable />);
    const before = bodyChildren();
    const announcements = () => document.querySelector('[id^="DndLiveRegion"]');
    for (const shown of [items, [], items]) {
      rerender(<List sortable items={shown} />);
      if (shown.length > 0) {
        expect(announcements()?.closest(".item-list-panel")).not.toBeNull();
        expect(announcements()?.closest('[role="listbox"]')).toBeNull();
      } else expect(announcements()).toBeNull();
      expect(bodyChildren()).toEqual(before);
    }
  });

  // A Star answers one changed row in a new list of the same ids. Every
  // sortable row rendering again (new styles each time) made the whole list
  // lay out and paint again for it; and rendering them at all, with their
  // drag hooks, cost more than the rest of the action's render.
  it("a sortable list renders and touches only the changed row when a row changes but not the order", () => {
    const shown = items.slice(0, 30);
    const { rerender, container } = render(<List sortable items={shown} currentItemId="item_1" />);
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(container.querySelector(".item-list")!, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    const starred = shown.map((item) =>
      item.id === "item_1" ? { ...item, starredAt: "2026-03-02T08:00:00Z", updatedAt: "2026-03-02T08:00:00Z" } : item,
    );
    sortableRenders.count = 0;
    rerender(<List sortable items={starred} currentItemId="item_1" />);
    expect(sortableRenders.count).toBe(1);
    changes.push(...observer.takeRecords());
    observer.disconnect();
    const rowsTouched = new Set(
      changes.map((record) => {
        const node = record.target instanceof Element ? record.target : record.target.parentElement;
        return node?.closest<HTMLElement>("[data-item-id]")?.dataset.itemId ?? "outside the rows";
      }),
    );
    expect([...rowsTouched]).toEqual(["item_1"]);
    expect(screen.getAllByLabelText("Starred")).toHaveLength(1);
  });

  it("tells a list that only lost rows from one that gained or reordered any", () => {
    const cases: Array<[string[], string[], boolean]> = [
      [["b", "c"], ["a", "b", "c"], true],
      [["a", "c"], ["a", "b", "c"], true],
      [[], ["a"], true],
      [["a", "b", "c"], ["a", "b", "c"], true],
      [["c", "b"], ["a", "b", "c"], false],
      [["a", "d"], ["a", "b", "c"], false],
      [["a", "b", "c", "d"], ["a", "b", "c"], false],
    ];
    for (const [ids, held, expected] of cases)
      expect(onlyRemovedFrom(ids, held), `${ids.join(",")} of ${held.join(",")}`).toBe(expected);
  });

  // Delete and next takes the current row out. New ids for the drag context
  // rendered every sortable row and its drag hooks again; the rows that stay
  // need nothing until a drag can begin, and take the ids up at a press.
  it("a sortable list renders no row when one leaves, and takes the ids up at a press in the list", () => {
    const shown = items.slice(0, 30);
    const { rerender } = render(<List sortable items={shown} currentItemId="item_0" />);
    sortableRenders.count = 0;
    rerender(<List sortable items={shown.slice(1)} currentItemId="item_1" />);
    // The rows whose selection or Tab stop flipped, and the one scrolled in; not the rest.
    expect(sortableRenders.count).toBeLessThanOrEqual(3);
    expect(document.querySelector('[data-item-id="item_0"]')).toBeNull();

    sortableRenders.count = 0;
    fireEvent.pointerDown(document.querySelector('[data-item-id="item_5"]')!);
    expect(sortableRenders.count).toBeGreaterThan(10);
    // Taken up once: the next press renders nothing.
    sortableRenders.count = 0;
    fireEvent.pointerDown(document.querySelector('[data-item-id="item_6"]')!);
    expect(sortableRenders.count).toBe(0);
  });
});
