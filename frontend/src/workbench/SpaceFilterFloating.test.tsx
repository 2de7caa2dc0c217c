import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { SpaceFilterFloating } from "./SpaceFilterFloating";

const type: SpaceType = {
  id: "space_type_work",
  name: "Work",
  sortOrder: 10,
  status: "active",
  isSystem: true,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
};
const alpha: Space = {
  id: "space_alpha",
  name: "Alpha",
  spaceTypeId: type.id,
  status: "active",
  isSystem: false,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
};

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
