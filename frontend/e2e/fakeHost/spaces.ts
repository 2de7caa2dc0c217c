// The Space and Space Type commands of the stand-in host, and the capture
// preferences that name Spaces.
import { PINNED_SLOT_COUNT } from "../../src/bridge/limits.generated";
import { refusal } from "./refusals";
import type { FakeState } from "./state";

export function spaceCommands(state: FakeState) {
  const {
    seed,
    stamp,
    nextId,
    byText,
    spaces,
    spaceTypes,
    findSpace,
    findType,
    activeType,
    validName,
    nameFree,
    items,
    changed,
  } = state;
  const activeOrNull = (id: string | null | undefined) =>
    id && spaces.some((space) => space.id === id && space.status === "active") ? id : null;
  // Preferences name only active Spaces, on every read and write.
  const normalisedPreferences = (given: CapturePreferences): CapturePreferences => ({
    defaultMode: given.defaultMode,
    lastSpaceId: activeOrNull(given.lastSpaceId) ?? "space_general",
    pinnedSpaceIds: [...(given.pinnedSpaceIds ?? []), ...Array<string | null>(PINNED_SLOT_COUNT).fill(null)]
      .slice(0, PINNED_SLOT_COUNT)
      .map(activeOrNull),
  });
  let preferences: CapturePreferences = {
    defaultMode: "screen",
    lastSpaceId: "space_general",
    pinnedSpaceIds: [...(seed.pinnedSpaceIds ?? []), ...Array<string | null>(PINNED_SLOT_COUNT).fill(null)].slice(
      0,
      PINNED_SLOT_COUNT,
    ),
  };
  const commands: Record<string, (args: Record<string, any>) => unknown> = {
    get_capture_preferences: () => (preferences = normalisedPreferences(preferences)),
    set_capture_preferences: ({ preferences: next }) => (preferences = normalisedPreferences(next)),
    // System rows first, then by name and age.
    list_spaces: ({ includeArchived }) =>
      structuredClone(
        spaces
          .filter((space) => includeArchived || space.status === "active")
          .sort(
            (a, b) =>
              Number(b.isSystem) - Number(a.isSystem) ||
              byText(a.name.toLowerCase(), b.name.toLowerCase()) ||
              byText(a.createdAt, b.createdAt),
          ),
      ),
    list_space_types: ({ includeArchived }) =>
      structuredClone(
        spaceTypes
          .filter((type) => includeArchived || type.status === "active")
          .sort((a, b) => a.sortOrder - b.sortOrder || byText(a.name, b.name)),
      ),
    create_space: ({ name, spaceTypeId }) => {
      const trimmed = validName(name, "space");
      const type = activeType(spaceTypeId ?? "space_type_other");
      nameFree(trimmed, "space", spaces);
      const at = stamp();
      const space: Space = {
        id: nextId("space"),
        name: trimmed,
        spaceTypeId: type.id,
        status: "active",
        isSystem: false,
        createdAt: at,
        updatedAt: at,
        archivedAt: null,
      };
      spaces.push(space);
      return changed(space);
    },
    rename_space: ({ spaceId, name }) => {
      const trimmed = validName(name, "space");
      const space = findSpace(spaceId);
      if (space.isSystem) throw refusal("system_space_rename");
      nameFree(
        trimmed,
        "space",
        spaces.filter((entry) => entry !== space),
      );
      space.name = trimmed;
      space.updatedAt = stamp();
      for (const item of items) if (item.spaceId === space.id) item.spaceName = space.name;
      return changed(space);
    },
    update_space_type: ({ spaceId, spaceTypeId }) => {
      const space = findSpace(spaceId);
      if (space.isSystem) throw refusal("system_space_type_change");
      const type = activeType(spaceTypeId);
      space.spaceTypeId = type.id;
      space.updatedAt = stamp();
      return changed(space);
    },
    archive_space: ({ spaceId }) => {
      const space = findSpace(spaceId);
      if (space.isSystem) throw refusal("system_space_archive");
      const at = stamp();
      space.status = "archived";
      space.archivedAt = at;
      space.updatedAt = at;
      return changed(space);
    },
    restore_space: ({ spaceId }) => {
      const space = findSpace(spaceId);
      space.status = "active";
      space.archivedAt = null;
      space.updatedAt = stamp();
      return changed(space);
    },
    create_space_type: ({ name }) => {
      const trimmed = validName(name, "space_type");
      nameFree(trimmed, "space_type", spaceTypes);
      const sortOrder = Math.max(...spaceTypes.map((type) => type.sortOrder)) + 10;
      const at = stamp();
      const type: SpaceType = {
        id: nextId("space_type"),
        name: trimmed,
        sortOrder,
        status: "active",
        isSystem: false,
        createdAt: at,
        updatedAt: at,
        archivedAt: null,
      };
      spaceTypes.push(type);
      return changed(type);
    },
    rename_space_type: ({ spaceTypeId, name }) => {
      const trimmed = validName(name, "space_type");
      const type = findType(spaceTypeId);
      if (type.isSystem) throw refusal("system_space_type_rename");
      nameFree(
        trimmed,
        "space_type",
        spaceTypes.filter((entry) => entry !== type),
      );
      type.name = trimmed;
      type.updatedAt = stamp();
      return changed(type);
    },
    // Its Spaces move to the replacement (Other unless named); an archived type stays as it is.
    archive_space_type: ({ spaceTypeId, replacementSpaceTypeId }) => {
      const type = findType(spaceTypeId);
      if (type.isSystem) throw refusal("system_space_type_archive");
      if (type.status === "archived") return changed(type);
      const replacement = findType(replacementSpaceTypeId ?? "space_type_other");
      if (replacement.status !== "active" || replacement === type) throw refusal("replacement_type_inactive");
      const at = stamp();
      for (const space of spaces)
        if (space.spaceTypeId === type.id) {
          space.spaceTypeId = replacement.id;
          space.updatedAt = at;
        }
      type.status = "archived";
      type.archivedAt = at;
      type.updatedAt = at;
      return changed(type);
    },
    restore_space_type: ({ spaceTypeId }) => {
      const type = findType(spaceTypeId);
      if (type.isSystem) throw refusal("system_space_type_restore");
      type.status = "active";
      type.archivedAt = null;
      type.updatedAt = stamp();
      return changed(type);
    },
  };
  return commands;
}
