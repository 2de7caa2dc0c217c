// The view list may hold the view's first rows and its last ones with rows
// not loaded between them (End loads the last page only). The list then
// shows one stand-in row for the gap, and a row's place in the whole view
// differs from its index among the loaded rows.

// Never an item id: ids are the store's.
export const gapRowId = "\u0000gap";

export interface LoadedRows {
  // Rows loaded, the view's first ones then, past the gap, its last ones.
  loaded: number;
  // Index among the loaded rows where the gap lies, or null without one.
  gapAt: number | null;
  // The view's size.
  size: number;
}

// The shown rows' ids: the loaded ones with the stand-in at the gap.
export function shownIds(ids: readonly string[], gapAt: number | null): readonly string[] {
  return gapAt === null ? ids : [...ids.slice(0, gapAt), gapRowId, ...ids.slice(gapAt)];
}

// How many rows the gap stands for (0 without one).
export function gapRows({ loaded, gapAt, size }: LoadedRows): number {
  return gapAt === null ? 0 : Math.max(1, size - loaded);
}

// The loaded row (index among the loaded rows) that a shown row is, or null for the stand-in.
export function loadedIndexOf({ gapAt }: LoadedRows, shown: number): number | null {
  if (gapAt === null || shown < gapAt) return shown;
  return shown === gapAt ? null : shown - 1;
}

// A shown row's place in the whole view (0 for the first), or null for the stand-in.
export function positionOfShown(rows: LoadedRows, shown: number): number | null {
  const loaded = loadedIndexOf(rows, shown);
  if (loaded === null || rows.gapAt === null || loaded < rows.gapAt) return loaded;
  return rows.size - (rows.loaded - loaded);
}

// The shown row at a place in the whole view, or null when that row is not loaded.
export function shownAtPosition(rows: LoadedRows, position: number): number | null {
  const { loaded, gapAt, size } = rows;
  if (position < 0) return null;
  if (gapAt === null) return position < loaded ? position : null;
  if (position < gapAt) return position;
  const tailStart = size - (loaded - gapAt);
  return position >= tailStart && position < size ? gapAt + 1 + (position - tailStart) : null;
}
