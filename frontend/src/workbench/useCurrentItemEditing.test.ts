import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { maxItemBodyBytes } from "../lib/itemBody";
import { editSaveState, useCurrentItemEditing } from "./useCurrentItemEditing";

it("an edit over the store's limit says so and cannot be saved", () => {
  const item = { id: "item_a", body: "Short" } as ConsumableItem;
  const wide = "日".repeat((maxItemBodyBytes - 1) / 3); // three bytes each: one byte under the limit
  expect(editSaveState(item, wide + "ab", false)).toEqual({
    trimmed: wide + "ab",
    limit: "Text is 1,048,577 bytes: an item holds at most 1 MiB (1,048,576 bytes)",
    disabled: true,
  });
  expect(editSaveState(item, wide + "a", false)).toEqual({ trimmed: wide + "a", limit: null, disabled: false });
  const cases: Array<[string, string, boolean, boolean]> = [
    ["a new body", " Longer ", false, false],
    ["the body unchanged but for spaces", " Short ", false, true],
    ["empty", "   ", false, true],
    ["while a save runs", "Longer", true, true],
  ];
  for (const [name, text, saving, disabled] of cases)
    expect(editSaveState(item, text, saving).disabled, name).toBe(disabled);
});

it("keys typed into the editor are read back without a render of the editing state", () => {
  let renders = 0;
  const { result } = renderHook(() => {
    renders += 1;
    return useCurrentItemEditing("inbox");
  });
  act(() => result.current.setCurrentItem({ id: "item_a", body: "Short" } as ConsumableItem));
  act(() => result.current.startCurrentItemEdit());
  expect(result.current.editBody).toBe("Short");
  expect(result.current.readEditBody()).toBe("Short");
  const before = renders;
  for (const text of ["Short n", "Short no", "Short note"]) result.current.setEditBody(text);
  expect(renders).toBe(before);
  expect(result.current.readEditBody()).toBe("Short note");
  act(() => result.current.cancelCurrentItemEdit());
  expect(result.current.readEditBody()).toBe("");
});

// A view switch or a new current item ends an open edit; with none open it
// renders nothing more than the switch itself.
it("a new view or current item closes an open edit, and costs no second render when none is open", () => {
  let renders = 0;
  const { result, rerender } = renderHook(
    ({ view }: { view: "inbox" | "questions" }) => {
      renders += 1;
      return useCurrentItemEditing(view);
    },
    { initialProps: { view: "inbox" as "inbox" | "questions" } },
  );
  const itemA = { id: "item_a", body: "Short" } as ConsumableItem;
  const itemB = { id: "item_b", body: "Other" } as ConsumableItem;
  act(() => result.current.setCurrentItem(itemA));
  const cases: Array<[string, () => void]> = [
    ["a switch to another view", () => rerender({ view: "questions" })],
    ["a switch back", () => rerender({ view: "inbox" })],
    ["another current item", () => result.current.setCurrentItem(itemB)],
  ];
  for (const [name, change] of cases) {
    const before = renders;
    act(change);
    expect(renders - before, name).toBe(1);
  }
  act(() => result.current.startCurrentItemEdit());
  result.current.setEditBody("Other edited");
  act(() => rerender({ view: "questions" }));
  expect(result.current.editingItemId).toBeNull();
  expect(result.current.editBody).toBe("");
  expect(result.current.readEditBody()).toBe("");
});
