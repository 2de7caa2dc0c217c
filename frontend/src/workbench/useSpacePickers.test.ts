import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { useSpacePickers } from "./useSpacePickers";

it("opens one picker at a time, each with an empty search, and a close from inside returns to the filter button", () => {
  const button = document.createElement("button");
  document.body.append(button);
  const { result } = renderHook(() => useSpacePickers({ current: button }));
  const open = () => [result.current.spaceFilterPickerOpen, result.current.itemSpacePickerOpen];

  act(() => result.current.toggleSpaceFilterPicker());
  act(() => result.current.setSpaceFilterSearch("alp"));
  act(() => result.current.toggleItemSpacePicker());
  expect(open()).toEqual([false, true]);
  expect(result.current.spaceFilterSearch).toBe("");

  act(() => result.current.setItemSpaceSearch("be"));
  act(() => result.current.toggleSpaceFilterPicker());
  expect(open()).toEqual([true, false]);
  expect(result.current.itemSpaceSearch).toBe("");

  act(() => result.current.closeSpaceFilterPickerToButton());
  expect(open()).toEqual([false, false]);
  expect(document.activeElement).toBe(button);

  act(() => result.current.toggleItemSpacePicker());
  act(() => result.current.closeSpacePickers());
  expect(open()).toEqual([false, false]);
  button.remove();
});
