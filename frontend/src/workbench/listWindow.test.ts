import { renderHook } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { estimatedRowHeight, useListWindow, type RowHeightMemory } from "./listWindow";

// A list node holding rows of `height` pixels each, as the browser lays them out.
function listOf(ids: readonly string[], height: number): HTMLElement {
  const node = document.createElement("div");
  for (const id of ids) {
    const row = document.createElement("button");
    row.dataset.itemId = id;
    Object.defineProperty(row, "offsetHeight", { get: () => height });
    node.append(row);
  }
  document.body.append(node);
  return node;
}

afterEach(() => document.body.replaceChildren());

// A window over the same list mounted again (the list comes back after an
// empty view) takes the height its rows were measured at: rows as tall as
// before need no second render to correct the estimate, and rows of another
// height still get it.
it("a list window mounted again lays out rows as tall as its list last measured them", () => {
  const ids = ["item_a", "item_b", "item_c"];
  const memory: RowHeightMemory = { current: null };
  const mount = (rowHeight: number) => {
    let renders = 0;
    const node = listOf(ids, rowHeight);
    const { result, unmount } = renderHook(() => {
      renders += 1;
      return useListWindow(node, ids, [], undefined, memory);
    });
    const shown = { renders, rowHeight: result.current.rowHeight(0) };
    unmount();
    node.remove();
    return shown;
  };
  // A mount with nothing to correct renders as often as one of rows at the estimate.
  const settled = (() => {
    let renders = 0;
    const node = listOf(ids, estimatedRowHeight);
    const { unmount } = renderHook(() => {
      renders += 1;
      return useListWindow(node, ids, []);
    });
    unmount();
    node.remove();
    return renders;
  })();
  const cases: Array<[string, number, boolean]> = [
    ["first, with only the estimate", 66, true],
    ["again, rows as tall as measured", 66, false],
    ["again, rows grown taller", 90, true],
    ["again, at the new height", 90, false],
  ];
  for (const [name, height, corrected] of cases) {
    const shown = mount(height);
    if (corrected) expect(shown.renders, name).toBeGreaterThan(settled);
    else expect(shown.renders, name).toBe(settled);
    expect(shown.rowHeight, name).toBe(height);
  }
});
