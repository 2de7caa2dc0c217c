// Shared by the workbench's filters and item picker, Space management and the
// quick-capture switcher.

export const generalSpaceId = "space_general";
export const otherSpaceTypeId = "space_type_other";
export const pinnedSlotCount = 9;

// Stands in for "Other" when a Space Type list lacks it, so Spaces whose type
// is unknown still have a group.
export const otherSpaceTypeSubstitute: SpaceType = {
  id: otherSpaceTypeId,
  name: "Other",
  sortOrder: 70,
  status: "active",
  isSystem: true,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
};

export type PinnedSlots = Array<string | null>;

export function normalizePinnedSlots(given: ReadonlyArray<string | null | undefined> | null | undefined): PinnedSlots {
  const slots: PinnedSlots = [];
  for (let index = 0; index < pinnedSlotCount; index += 1) {
    const entry = given?.[index];
    slots.push(typeof entry === "string" && entry !== "" ? entry : null);
  }
  return slots;
}

export function defaultCapturePreferences(): CapturePreferences {
  return { defaultMode: "screen", lastSpaceId: generalSpaceId, pinnedSpaceIds: normalizePinnedSlots(null) };
}

export function normalizeCapturePreferences(given: Partial<CapturePreferences> | null | undefined): CapturePreferences {
  return {
    defaultMode: given?.defaultMode ?? "screen",
    lastSpaceId: given?.lastSpaceId || generalSpaceId,
    pinnedSpaceIds: normalizePinnedSlots(given?.pinnedSpaceIds),
  };
}

// The first slot holding the Space, or -1.
export function spaceSlot(slots: PinnedSlots, spaceId: string): number {
  return slots.indexOf(spaceId);
}

export interface SpaceGroup {
  spaceType: SpaceType;
  spaces: Space[];
}

export interface GroupSpacesInput {
  spaces: readonly Space[];
  spaceTypes: readonly SpaceType[];
  spaceTypeId?: string | null;
  query?: string;
  pinnedSpaceIds?: ReadonlyArray<string | null> | null;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function normalizeSpaceQuery(query: string): string {
  return query.trim().toLocaleLowerCase();
}

function matchRank(name: string, query: string): number {
  if (query === "") return 2;
  if (name === query) return 0;
  return name.startsWith(query) ? 1 : 2;
}

export function groupSpaces({
  spaces,
  spaceTypes,
  spaceTypeId,
  query = "",
  pinnedSpaceIds,
}: GroupSpacesInput): SpaceGroup[] {
  const needle = normalizeSpaceQuery(query);
  const slots = normalizePinnedSlots(pinnedSpaceIds);
  const other = spaceTypes.find((type) => type.id === otherSpaceTypeId) ?? otherSpaceTypeSubstitute;
  let types = [...spaceTypes].sort((a, b) => a.sortOrder - b.sortOrder || collator.compare(a.name, b.name));
  if (!types.some((type) => type.id === otherSpaceTypeId)) types.push(other);
  if (spaceTypeId) types = types.filter((type) => type.id === spaceTypeId);
  const knownTypeIds = new Set(spaceTypes.map((type) => type.id));

  const slotOf = (space: Space) => {
    const slot = spaceSlot(slots, space.id);
    return slot < 0 ? pinnedSlotCount : slot;
  };

  const groups: SpaceGroup[] = [];
  for (const type of types) {
    const members = spaces.filter(
      (space) =>
        space.spaceTypeId === type.id || (type.id === otherSpaceTypeId && !knownTypeIds.has(space.spaceTypeId)),
    );
    const matching =
      needle === "" ? members : members.filter((space) => normalizeSpaceQuery(space.name).includes(needle));
    const ordered = [...matching].sort(
      (a, b) =>
        Number(a.status !== "active") - Number(b.status !== "active") ||
        matchRank(normalizeSpaceQuery(a.name), needle) - matchRank(normalizeSpaceQuery(b.name), needle) ||
        slotOf(a) - slotOf(b) ||
        collator.compare(a.name, b.name),
    );
    if (ordered.length > 0) groups.push({ spaceType: type, spaces: ordered });
  }
  return groups;
}

export function firstSelectableSpace(groups: readonly SpaceGroup[]): Space | null {
  for (const group of groups) {
    const space = group.spaces.find((candidate) => candidate.status === "active");
    if (space) return space;
  }
  return null;
}

// Narrows items to those whose Space is an active Space of the type.
export function filterItemsBySpaceType<T extends { spaceId: string }>(
  items: readonly T[],
  spaceTypeId: string | null | undefined,
  spaces: readonly Space[],
): readonly T[] {
  // Without a Space Type the list is the answer as it came: no copy of a long view.
  if (!spaceTypeId) return items;
  const ids = new Set(
    spaces.filter((space) => space.status === "active" && space.spaceTypeId === spaceTypeId).map((space) => space.id),
  );
  return items.filter((item) => ids.has(item.spaceId));
}
