// What a browser test or the benchmark seeds the stand-in host with, and the
// fixed records every seeded store holds.
export interface Seed {
  items?: Partial<ConsumableItem>[];
  spaces?: Partial<Space>[];
  pinnedSpaceIds?: Array<string | null>;
  label?: string;
  sync?: Partial<SyncStatus>;
  accountEmail?: string;
  update?: AppUpdateCheckResult;
  shortcutConflicts?: ShortcutConflict[];
  // Which hosted services the build reaches; all of them unless set.
  services?: Partial<Pick<AppVersionInfo, "cloudSyncConfigured" | "feedbackConfigured" | "updatesConfigured">>;
}

export const systemTypes: SpaceType[] = [
  ["space_type_engineering", "Engineering", 10],
  ["space_type_course", "Course", 20],
  ["space_type_travel", "Travel", 30],
  ["space_type_client", "Client", 40],
  ["space_type_writing", "Writing", 50],
  ["space_type_personal", "Personal", 60],
  ["space_type_other", "Other", 70],
].map(([id, name, sortOrder]) => ({
  id: id as string,
  name: name as string,
  sortOrder: sortOrder as number,
  status: "active",
  isSystem: true,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  archivedAt: null,
}));

export const tinyPngBase64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGNkYPj/n4GBgYGJAQoAAEkAA/0VQ9q3AAAAAElFTkSuQmCC";
