import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { space, spaceType } from "../../test/items";
import { SpaceFilterFloating } from "./SpaceFilterFloating";

const type = spaceType("space_type_work", "Work");
const alpha = space("space_alpha", "Alpha", { spaceTypeId: type.id });

function setUp() {
  const anchor = document.createElement("div");
  document.body.append(anchor);
  const props = {
    anchorRef: { current: anchor },
    activeSpaces: [alpha],
    spaceTypes: [type],
    capturePreferences: { defaultMode: "screen" as const, lastSpaceId: null, pinnedSpaceIds: [] },
    selectedSpaceId: "space_alpha",
    selectedSpaceTypeId: null,
    search: "al",
    setSearch: vi.fn(),
    dispatch: vi.fn(),
    onDone: vi.fn(),
    onOutsidePress: vi.fn(),
    onOpenManage: vi.fn(),
  };
  const view = render(<SpaceFilterFloating {...props} />);
  return { props, done: () => (view.unmount(), anchor.remove()) };
}

it.each([
  [
    "a Space filters by it and closes",
    () => screen.getByRole("button", { name: /Alpha/ }),
    { type: "selectSpaceFilter", spaceId: "space_alpha" },
    true,
    false,
  ],
  [
    "a Space Type filters by it and clears the search",
    () => screen.getByRole("button", { name: /^Work/ }),
    { type: "selectSpaceTypeFilter", spaceTypeId: "space_type_work" },
    false,
    true,
  ],
  [
    "Clear filters clears both and the search",
    () => screen.getByRole("button", { name: "Clear filters" }),
    { type: "clearSpaceFilters" },
    false,
    true,
  ],
] as const)("choosing %s", (_name, control, action, closes, clearsSearch) => {
  const { props, done } = setUp();
  fireEvent.click(control());
  expect(props.dispatch).toHaveBeenCalledWith(action);
  expect(props.onDone).toHaveBeenCalledTimes(closes ? 1 : 0);
  expect(props.setSearch.mock.calls).toEqual(clearsSearch ? [[""]] : []);
  done();
});
