import { describe, expect, it } from "vitest";
import { searchCutNote } from "./searchCutNote";

describe("search cut note", () => {
  it.each([
    ["none", 10, null],
    ["none", 0, null],
    ["unranked", 50, "Too many matches to rank: showing the most recently updated. Add words to narrow the search."],
    ["unranked", 0, null],
    [
      "stopped",
      10,
      "The search took too long and was stopped: showing the 10 matches found so far. Add words to narrow the search.",
    ],
    [
      "stopped",
      1,
      "The search took too long and was stopped: showing the 1 match found so far. Add words to narrow the search.",
    ],
    ["stopped", 0, "The search took too long and was stopped before it found a match. Add words to narrow the search."],
  ] as const)("says why a %s answer of %i items is cut, and only then", (cut, shown, note) => {
    expect(searchCutNote(cut, shown)).toBe(note);
  });
});
