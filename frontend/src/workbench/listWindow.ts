import { startTransition, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";

// The view list can hold many thousands of captures, so only the rows in view
// (plus some overscan) are mounted; spacers stand in for the rest so the
// scroll height and the scroll bar stay true.

export const estimatedRowHeight = 84;
// A container without layout (no height yet) still shows a first screenful.
const fallbackViewportHeight = 900;
const overscanRows = 6;

export type WindowEntry = { kind: "row"; index: number } | { kind: "spacer"; key: string; height: number };

export interface RowGeometry {
  // offsets[i] is the top of row i; offsets[n] the end of the list plus one gap.
  offsets: Float64Array;
  gap: number;
}

// `standIns` maps an id that stands for rows not loaded to how many rows it
// stands for: it takes their estimated height.
export function rowGeometry(
  ids: readonly string[],
  heights: ReadonlyMap<string, number>,
  fallback: number,
  gap: number,
  standIns: ReadonlyMap<string, number> = noStandIns,
): RowGeometry {
  const offsets = new Float64Array(ids.length + 1);
  for (let index = 0; index < ids.length; index += 1) {
    const rows = standIns.get(ids[index]);
    const height = rows === undefined ? (heights.get(ids[index]) ?? fallback) + gap : rows * (fallback + gap);
    offsets[index + 1] = offsets[index] + height;
  }
  return { offsets, gap };
}

const noStandIns: ReadonlyMap<string, number> = new Map();

// The first row whose bottom lies below the given position.
function firstRowEndingAfter({ offsets, gap }: RowGeometry, position: number): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] - gap > position) high = middle;
    else low = middle + 1;
  }
  return low;
}

// The index of the last row the viewport shows (-1 for an empty list), so a
// list of loaded pages knows when to ask for the next one.
export function lastRowInView(geometry: RowGeometry, scrollTop: number, viewportHeight: number): number {
  const count = geometry.offsets.length - 1;
  if (count <= 0) return -1;
  return Math.min(count - 1, firstRowEndingAfter(geometry, scrollTop + viewportHeight));
}

// The index of the first row the viewport shows (-1 for an empty list).
export function firstRowInView(geometry: RowGeometry, scrollTop: number): number {
  const count = geometry.offsets.length - 1;
  if (count <= 0) return -1;
  return Math.min(count - 1, firstRowEndingAfter(geometry, scrollTop));
}

// Rows to mount for the viewport, with the pinned rows (focused, dragged)
// kept wherever they are, and spacers of the skipped rows' height between.
export function windowEntries(
  geometry: RowGeometry,
  scrollTop: number,
  viewportHeight: number,
  pinned: readonly number[] = [],
  overscan = overscanRows,
): WindowEntry[] {
  const count = geometry.offsets.length - 1;
  if (count <= 0) return [];
  // Past the end (the list just shrank) the last row still shows.
  const first = Math.max(0, Math.min(count - 1, firstRowEndingAfter(geometry, scrollTop)) - overscan);
  const last = Math.min(count - 1, firstRowEndingAfter(geometry, scrollTop + viewportHeight) + overscan);
  const indices = new Set<number>();
  for (let index = first; index <= last; index += 1) indices.add(index);
  for (const index of pinned) if (index >= 0 && index < count) indices.add(index);
  const ordered = [...indices].sort((a, b) => a - b);

  const entries: WindowEntry[] = [];
  // A spacer takes the place of rows [from, to); the list's gap after it
  // stands in for the gap of the last skipped row.
  const spacer = (from: number, to: number) => {
    if (to > from) {
      entries.push({
        kind: "spacer",
        key: `spacer-${from}`,
        height: geometry.offsets[to] - geometry.offsets[from] - geometry.gap,
      });
    }
  };
  let next = 0;
  for (const index of ordered) {
    spacer(next, index);
    entries.push({ kind: "row", index });
    next = index + 1;
  }
  spacer(next, count);
  return entries;
}

interface Viewport {
  scrollTop: number;
  height: number;
  // A new width can rewrap the rows; the render it causes measures them again.
  width: number;
}

const noViewport: Viewport = { scrollTop: 0, height: 0, width: 0 };

function viewportOf(node: HTMLElement | null): Viewport {
  return node ? { scrollTop: node.scrollTop, height: node.clientHeight, width: node.clientWidth } : noViewport;
}

function rowGapOf(node: HTMLElement | null): number | null {
  if (!node) return null;
  const gap = Number.parseFloat(getComputedStyle(node).rowGap);
  return Number.isFinite(gap) ? gap : null;
}

export interface ListWindow {
  entries: WindowEntry[];
  indexById: ReadonlyMap<string, number>;
  // Brings the row fully into view, scrolling as little as possible.
  revealRow: (index: number) => void;
  firstInView: number;
  lastInView: number;
  // Whether the viewport's middle lies in the upper half of the row (a stand-in's).
  viewInUpperHalf: (index: number) => boolean;
  // A row's height as laid out (a stand-in's: the rows it stands for).
  rowHeight: (index: number) => number;
  // How many rows a PageUp or PageDown passes: the rows the viewport holds.
  pageRows: () => number;
}

// A row height measured by an earlier window over the same list, for the
// estimate of the next one: a list shown again after an empty view then lays
// out its rows as tall as they are, with no second render to correct them.
export interface RowHeightMemory {
  current: number | null;
}

// `ids` must be the list's ids in order; `pinnedIds` stay mounted wherever
// they are. Rows carry `data-item-id` so their heights can be measured.
export function useListWindow(
  container: HTMLElement | null,
  ids: readonly string[],
  pinnedIds: ReadonlyArray<string | null>,
  standIns?: ReadonlyMap<string, number>,
  remembered?: RowHeightMemory,
): ListWindow {
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  // Read at once when the container is already laid out (the list replacing
  // its empty text), so the first rows mounted are those in view and the
  // effects below find nothing to change.
  const [viewport, setViewport] = useState<Viewport>(() => viewportOf(container));
  const [gap, setGap] = useState(() => rowGapOf(container) ?? 8);

  const readViewport = useCallback(() => {
    const node = container;
    if (!node) return;
    const next = viewportOf(node);
    setViewport((previous) =>
      previous.scrollTop === next.scrollTop && previous.height === next.height && previous.width === next.width
        ? previous
        : next,
    );
  }, [container]);

  useLayoutEffect(() => {
    const node = container;
    if (!node) return undefined;
    const rowGap = rowGapOf(node);
    if (rowGap !== null) setGap(rowGap);
    readViewport();
    node.addEventListener("scroll", readViewport, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(readViewport);
    resize?.observe(node);
    return () => {
      node.removeEventListener("scroll", readViewport);
      resize?.disconnect();
    };
  }, [container, readViewport]);

  const fallback = useMemo(() => {
    if (heights.current.size === 0) return remembered?.current ?? estimatedRowHeight;
    let total = 0;
    for (const height of heights.current.values()) total += height;
    return total / heights.current.size;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` counts the writes to the heights ref
  }, [measured]);
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  const geometry = useMemo(
    () => rowGeometry(ids, heights.current, fallback, gap, standIns),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measured` counts the writes to the heights ref
    [ids, fallback, gap, measured, standIns],
  );
  const indexById = useMemo(() => {
    const map = new Map<string, number>();
    for (let index = 0; index < ids.length; index += 1) map.set(ids[index], index);
    return map;
  }, [ids]);
  const pinned = pinnedIds.flatMap((id) => (id === null ? [] : [indexById.get(id) ?? -1]));
  const height = viewport.height > 0 ? viewport.height : fallbackViewportHeight;
  const entries = windowEntries(geometry, viewport.scrollTop, height, pinned);
  const lastInView = lastRowInView(geometry, viewport.scrollTop, height);
  const firstInView = firstRowInView(geometry, viewport.scrollTop);
  const middle = viewport.scrollTop + height / 2;
  const viewInUpperHalf = (index: number) =>
    index >= 0 &&
    index < geometry.offsets.length - 1 &&
    middle < (geometry.offsets[index] + geometry.offsets[index + 1]) / 2;

  // Measure the mounted rows after every render; a changed height moves the
  // rows below it, so the geometry is rebuilt. The mounted rows sit in the
  // normal flow and are already where they belong, so the rebuild (a pass
  // over every row) waits until the frame with them has been painted.
  useLayoutEffect(() => {
    const node = container;
    if (!node) return;
    let changed = false;
    for (const row of node.querySelectorAll<HTMLElement>(":scope > [data-item-id]")) {
      const id = row.dataset.itemId!;
      const size = row.offsetHeight;
      if (size <= 0) continue;
      const assumed = heights.current.get(id) ?? fallbackRef.current;
      heights.current.set(id, size);
      // A row as tall as assumed moves nothing.
      if (Math.abs(assumed - size) >= 0.5) changed = true;
    }
    if (!changed) return;
    if (remembered) {
      let total = 0;
      for (const height of heights.current.values()) total += height;
      remembered.current = total / heights.current.size;
    }
    startTransition(() => setMeasured((count) => count + 1));
  });

  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const revealRow = useCallback(
    (index: number) => {
      const node = container;
      const { offsets, gap: rowGap } = geometryRef.current;
      if (!node || index < 0 || index >= offsets.length - 1) return;
      const top = offsets[index];
      const bottom = offsets[index + 1] - rowGap;
      const view = node.clientHeight;
      if (top < node.scrollTop) node.scrollTop = top;
      else if (view > 0 && bottom > node.scrollTop + view) node.scrollTop = Math.min(top, bottom - view);
      readViewport();
    },
    [container, readViewport],
  );

  const standInsRef = useRef(standIns);
  standInsRef.current = standIns;
  const pageRows = useCallback(() => {
    const { offsets } = geometryRef.current;
    let rows = offsets.length - 1;
    for (const stood of standInsRef.current?.values() ?? []) rows += stood - 1;
    const view = container?.clientHeight ?? 0;
    if (rows <= 0 || view <= 0) return 1;
    return Math.max(1, Math.floor(view / (offsets[offsets.length - 1] / rows)));
  }, [container]);

  const rowHeight = (index: number) => geometry.offsets[index + 1] - geometry.offsets[index] - geometry.gap;

  return { entries, indexById, revealRow, firstInView, lastInView, viewInUpperHalf, pageRows, rowHeight };
}
