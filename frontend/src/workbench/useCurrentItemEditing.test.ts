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
