import { describe, expect, it } from "vitest";
import { lastRowInView, rowGeometry, windowEntries, type WindowEntry } from "../src/workbench/listWindow";
import {
  gapRowId,
  gapRows,
  loadedIndexOf,
  positionOfShown,
  shownAtPosition,
  shownIds,
} from "../src/workbench/listPositions";

// Ten rows of 40 px, the second of 100 px, 8 px apart.
const ids = Array.from({ length: 10 }, (_, index) => `row_${index}`);
const geometry = rowGeometry(ids, new Map([["row_1", 100]]), 40, 8);
const shape = (entries: WindowEntry[]) =>
  entries.map((entry) => (entry.kind === "row" ? entry.index : `${entry.height}px`));

describe("list window", () => {
  it.each<[string, number, number, number[], number, Array<number | string>]>([
    ["the top, no overscan", 0, 100, [], 0, [0, 1, "376px"]],
    ["scrolled past the tall row", 160, 50, [], 0, ["148px", 2, 3, "280px"]],
    ["overscan on both sides", 160, 50, [], 1, ["40px", 1, 2, 3, 4, "232px"]],
    ["a pinned row far below keeps its place", 0, 40, [8], 0, [0, 1, "280px", 8, "40px"]],
    ["scrolled past the end keeps the last row", 1000, 100, [], 0, ["484px", 9]],
  ])("%s", (_name, scrollTop, height, pinned, overscan, expected) => {
    expect(shape(windowEntries(geometry, scrollTop, height, pinned, overscan))).toEqual(expected);
  });

  it("spacers and rows add up to the whole list", () => {
    const entries = windowEntries(geometry, 200, 60, [9], 1);
    const rowHeight = (index: number) => (index === 1 ? 100 : 40);
    const total = entries.reduce(
      (sum, entry) => sum + (entry.kind === "row" ? rowHeight(entry.index) : entry.height),
      0,
    );
    expect(total + 8 * (entries.length - 1)).toBe(geometry.offsets[10] - 8);
  });

  it.each<[string, number, number, number]>([
    ["the top", 0, 100, 1],
    ["the last row in view", 440, 100, 9],
    ["scrolled past the end", 1000, 100, 9],
  ])("the last row in view: %s", (_name, scrollTop, height, expected) => {
    expect(lastRowInView(geometry, scrollTop, height)).toBe(expected);
  });

  it("an empty list has no last row in view", () => {
    expect(lastRowInView(rowGeometry([], new Map(), 40, 8), 0, 100)).toBe(-1);
  });
});

describe("rows not loaded between the view's start and end", () => {
  // Rows 0-1 and 8-9 of ten loaded; the stand-in between takes six rows' room.
  const rows = { loaded: 4, gapAt: 2, size: 10 };
  const shown = shownIds(["a", "b", "y", "z"], rows.gapAt);

  it("the stand-in takes the height of the rows it stands for, gaps included", () => {
    const withGap = rowGeometry(shown, new Map(), 40, 8, new Map([[gapRowId, gapRows(rows)]]));
    expect(shown).toEqual(["a", "b", gapRowId, "y", "z"]);
    expect(withGap.offsets[5]).toBe(rowGeometry(ids, new Map(), 40, 8).offsets[10]);
  });

  it.each<[string, number, number | null]>([
    ["first", 0, 0],
    ["last before the gap", 1, 1],
    ["the stand-in", 2, null],
    ["first of the end", 3, 8],
    ["last", 4, 9],
  ])("the %s shown row's place in the view", (_name, shownIndex, position) => {
    expect(positionOfShown(rows, shownIndex)).toBe(position);
    if (position !== null) expect(shownAtPosition(rows, position)).toBe(shownIndex);
  });

  it.each([2, 5, 7, 10, -1])("place %i is not loaded", (position) => {
    expect(shownAtPosition(rows, position)).toBeNull();
  });

  it("without a gap a place is the loaded index", () => {
    const plain = { loaded: 3, gapAt: null, size: 9 };
    expect([0, 2, 3].map((position) => shownAtPosition(plain, position))).toEqual([0, 2, null]);
    expect(loadedIndexOf(plain, 2)).toBe(2);
    expect(gapRows(plain)).toBe(0);
  });
});
