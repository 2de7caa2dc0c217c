import { act, renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import type { Api } from "../bridge/api";
import { useQuickCaptureSpaces } from "./useQuickCaptureSpaces";

const space = (id: string, status: SpaceStatus = "active") => ({ id, name: id, status, spaceTypeId: "t" }) as Space;

const setup = (lastSpaceId: string, api: Partial<Api> = {}) => {
  const full = {
    getCapturePreferences: vi.fn(async () => ({ defaultMode: "area", lastSpaceId, pinnedSpaceIds: ["space_b"] })),
    listSpaces: vi.fn(async () => [space("space_general"), space("space_b"), space("space_old", "archived")]),
    listSpaceTypes: vi.fn(async () => [{ id: "t", name: "Work", status: "active" } as SpaceType]),
    setCapturePreferences: vi.fn(async (preferences: CapturePreferences) => preferences),
    ...api,
  } as unknown as Api;
  const setError = vi.fn();
  const focusBody = vi.fn();
  const hook = renderHook(() => useQuickCaptureSpaces({ api: full, focusBody, setError }));
  return { ...hook, setError, focusBody };
};

it("loads the last Space while it is active, else General, and a Space Type that exists for new Spaces", async () => {
  for (const [last, chosen] of [
    ["space_b", "space_b"],
    ["space_old", "space_general"],
    ["gone", "space_general"],
  ]) {
    const { result } = setup(last);
    await act(async () => void (await result.current.loadSpaces()));
    expect(result.current.selectedSpace?.id, last).toBe(chosen);
    expect(result.current.newSpaceTypeId).toBe("t");
    expect(result.current.pinnedSpaceIds[0]).toBe("space_b");
  }
});

it("a choice is kept and the focus goes back to the text; a refused write shows the old preferences again", async () => {
  const { result, focusBody } = setup("space_b", {
    setCapturePreferences: vi.fn(async () => {
      throw "database is locked";
    }),
  });
  await act(async () => void (await result.current.loadSpaces()));
  await act(async () => result.current.handleSelectSpace("space_general"));
  expect(result.current.selectedSpaceId).toBe("space_general");
  expect(focusBody).toHaveBeenCalled();
  await act(async () => void (await result.current.persistCapturePreferences({ pinnedSpaceIds: [] })));
  expect(result.current.pinnedSpaceIds[0]).toBe("space_b");
});

it("a refused new Space shows why and keeps the typed name", async () => {
  const { result, setError } = setup("space_b", {
    createSpace: vi.fn(async () => {
      throw "space name already exists";
    }),
  });
  act(() => result.current.setNewSpaceName("space_b"));
  await act(async () => result.current.requestCreateSpace());
  expect(setError).toHaveBeenLastCalledWith("space name already exists");
  expect(result.current.newSpaceName).toBe("space_b");
});
