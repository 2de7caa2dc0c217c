import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { maxItemBodyBytes } from "../lib/itemBody";
import { useCurrentItemEditing } from "./useCurrentItemEditing";

it("an edit over the store's limit says so and cannot be saved", () => {
  const { result } = renderHook(() => useCurrentItemEditing("inbox"));
  act(() => result.current.setCurrentItem({ id: "item_a", body: "Short" } as ConsumableItem));
  act(() => result.current.startCurrentItemEdit());
  const wide = "日".repeat((maxItemBodyBytes - 1) / 3); // three bytes each: one byte under the limit
  act(() => result.current.setEditBody(wide + "ab"));
  expect(result.current.editBodyLimit).toBe("Text is 1,048,577 bytes: an item holds at most 1 MiB (1,048,576 bytes)");
  expect(result.current.editSaveDisabled).toBe(true);
  act(() => result.current.setEditBody(wide + "a"));
  expect(result.current.editBodyLimit).toBeNull();
  expect(result.current.editSaveDisabled).toBe(false);
});
