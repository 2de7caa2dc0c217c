// One capture as the native side answers it, for tests that build lists.
export const consumableItem = (id: string, patch: Partial<ConsumableItem> = {}): ConsumableItem => ({
  id,
  body: `Body ${id}`,
  bodyFormat: "plain",
  status: "inbox",
  kind: "plain",
  queueId: "inbox",
  spaceId: "space_general",
  spaceName: "General",
  sortKey: id,
  source: "desktop",
  createdAt: "2026-03-01T08:00:00Z",
  updatedAt: "2026-03-01T08:00:00Z",
  deletedAt: null,
  purgeAfter: null,
  starredAt: null,
  assets: [],
  ...patch,
});

export const space = (id: string, name: string, patch: Partial<Space> = {}): Space => ({
  id,
  name,
  spaceTypeId: "space_type_other",
  status: "active",
  isSystem: false,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
  ...patch,
});

export const spaceType = (id: string, name: string, patch: Partial<SpaceType> = {}): SpaceType => ({
  id,
  name,
  sortOrder: 10,
  status: "active",
  isSystem: true,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
  ...patch,
});
