import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import {
  SortableContext,
  sortableKeyboardCoordinates,
  useSortable,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import { Image, ListChecks, Loader2, Paperclip, Search, Star, X } from "lucide-react";
import { SEARCH_QUERY_MAX_LENGTH, type ItemView } from "../bridge/commands";
import { formatItemTime } from "./format";
import { searchCutNote } from "./searchCutNote";
import { useListWindow, type RowHeightMemory } from "./listWindow";
import {
  gapRowId,
  gapRows,
  loadedIndexOf,
  positionOfShown,
  shownAtPosition,
  shownIds,
  type LoadedRows,
} from "./listPositions";
import { queueLabel } from "./workbenchState";

export function listPanelText(view: ItemView) {
  const label = queueLabel(view);
  return view === "trash"
    ? { ariaLabel: `${label} items`, eyebrow: "Recover or inspect", title: "Trash", empty: "Trash is clear." }
    : { ariaLabel: `${label} items`, eyebrow: "Queue", title: label, empty: "This queue is clear." };
}

// Kept in place, hidden, on an item that is not starred: starring then
// changes how the row looks, not its layout.
export function StarIndicator({ shown = true }: { shown?: boolean }) {
  return (
    <span
      className="item-star-indicator"
      aria-label={shown ? "Starred" : undefined}
      aria-hidden={shown ? undefined : true}
      style={shown ? undefined : { visibility: "hidden" }}
    >
      <Star size={13} fill="currentColor" aria-hidden="true" />
    </span>
  );
}

export function AssetCount({ assets }: { assets: readonly ItemAsset[] }) {
  if (assets.length === 0) return null;
  const allImages = assets.every((asset) => asset.kind === "image");
  const n = assets.length;
  return (
    <span className="item-asset-count" aria-label={allImages ? `${n} images` : `${n} attachments`}>
      {allImages ? <Image size={12} aria-hidden="true" /> : <Paperclip size={12} aria-hidden="true" />}
      {n}
    </span>
  );
}

// The star and the count share one cell, kept even when empty, so the first
// line is always kind, marks, Space pill: three cells for the grid's three
// columns, the pill in the last one whichever marks a row has. A fourth cell
// would wrap onto a line of its own.
function RowMarks({ item }: { item: ConsumableItem }) {
  return (
    <span className="item-row-marks">
      <StarIndicator shown={item.starredAt !== null} />
      <AssetCount assets={item.assets} />
    </span>
  );
}

function kindLabel(item: ConsumableItem): string {
  return item.kind === "question" ? "Question" : "Plain";
}

const RowContent = memo(function RowContent({ item, showSpace }: { item: ConsumableItem; showSpace: boolean }) {
  return (
    <>
      <span className="item-row-kind">{kindLabel(item)}</span>
      <RowMarks item={item} />
      {showSpace ? <span className="item-row-space">{item.spaceName}</span> : null}
      <span className="item-row-body">{item.body}</span>
      <span className="item-row-time">{formatItemTime(item.createdAt)}</span>
    </>
  );
});

interface RowProps {
  item: ConsumableItem;
  selected: boolean;
  // The one row of the list that Tab stops at.
  tabStop: boolean;
  showSpace: boolean;
  onSelect: (item: ConsumableItem) => void;
}

// Rows are memoised: a new selection re-renders only the rows whose
// `selected` or `tabStop` flips, so `onSelect` must keep its identity.
const ItemRow = memo(function ItemRow({ item, selected, tabStop, showSpace, onSelect }: RowProps) {
  return (
    <button
      type="button"
      className={selected ? "item-row selected" : "item-row"}
      data-item-id={item.id}
      role="option"
      aria-selected={selected}
      tabIndex={tabStop ? 0 : -1}
      onClick={() => onSelect(item)}
    >
      <RowContent item={item} showSpace={showSpace} />
    </button>
  );
});

const SortableItemRow = memo(function SortableItemRow({ item, selected, tabStop, showSpace, onSelect }: RowProps) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: item.id });
  const style = {
    transform: transform ? `translate3d(${transform.x}px, ${transform.y}px, 0)` : undefined,
    transition,
    zIndex: isDragging ? 2 : undefined,
    position: "relative" as const,
  };
  return (
    <button
      ref={setNodeRef}
      type="button"
      className={["item-row", selected && "selected", isDragging && "dragging"].filter(Boolean).join(" ")}
      data-item-id={item.id}
      style={style}
      onClick={() => onSelect(item)}
      {...attributes}
      {...listeners}
      // After the sortable's own attributes: the row is an option of the list, and only one is a Tab stop.
      role="option"
      aria-selected={selected}
      tabIndex={tabStop ? 0 : -1}
    >
      <RowContent item={item} showSpace={showSpace} />
    </button>
  );
});

const SearchResultRow = memo(function SearchResultRow({
  result,
  onOpen,
}: {
  result: ConsumableItem;
  onOpen: (result: ConsumableItem) => void;
}) {
  return (
    <button type="button" className="item-row search-result-row" onClick={() => onOpen(result)}>
      <span className="item-row-kind">{queueLabel(result.queueId)}</span>
      <RowMarks item={result} />
      <span className="item-row-time">{formatItemTime(result.createdAt)}</span>
      <span className="item-row-body">{result.body}</span>
      <span className="search-result-space">{result.spaceName}</span>
    </button>
  );
});

export interface ItemListPanelProps {
  view: ItemView;
  // Kept mounted, not shown, behind Insights or Settings.
  concealed?: boolean;
  items: ConsumableItem[];
  currentItemId: string | null;
  loading: boolean;
  showSpace: boolean;
  sortable: boolean;
  // The view's size: the loaded pages may hold fewer rows.
  total?: number;
  searchInput: string;
  searchActive: boolean;
  searchPending: boolean;
  searchLoading: boolean;
  searchResults: ConsumableItem[];
  searchCut: SearchItemsAnswer["cut"];
  filterControls?: ReactNode;
  onSearchInputChange: (text: string) => void;
  onClearSearch: () => void;
  onSelectItem: (item: ConsumableItem) => void;
  onOpenSearchResult: (item: ConsumableItem) => void;
  onDragEnd: (outcome: DragEndEvent) => void;
  // The list holds loaded pages: near their end it asks for the next.
  hasMore?: boolean;
  onLoadMore?: () => Promise<unknown>;
  // Where the rows not loaded lie when the view's end is loaded too (see useViewsData).
  gapAt?: number | null;
  // Loads the view's last page (End), and the page before those rows.
  onLoadEnd?: () => Promise<unknown>;
  onLoadBefore?: () => Promise<unknown>;
}

// Held once: a sensor's options are compared by identity, and new ones on a
// render give the drag context new activators, which renders every row again.
const pointerSensorOptions = { activationConstraint: { distance: 6 } };
const keyboardSensorOptions = { coordinateGetter: sortableKeyboardCoordinates };
// The drag's announcements and instructions go beside the list (a live
// region among the rows is a child that a listbox may not have), into a box
// that stays while the list comes and goes: added to the page's body, they
// made a switch to or from an empty view lay out and repaint the window's
// top edge with the panels.
const dragAccessibility = typeof document === "undefined" ? undefined : { container: document.body };

// Rows left below the viewport when the next page is asked for: a page
// arrives before a scroll reaches the end.
export const loadAheadRows = 40;

// Where a key moves within the list, or null for a key it leaves alone;
// `pageRows` is how many rows a PageUp or PageDown passes. Modified arrows
// are the window's Space shortcuts.
export function listKeyTarget(
  event: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">,
  index: number,
  count: number,
  pageRows = 1,
): number | null {
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || count === 0) return null;
  switch (event.key) {
    case "ArrowDown":
      return Math.min(count - 1, index + 1);
    case "ArrowUp":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "PageDown":
      return Math.min(count - 1, index + Math.max(1, pageRows));
    case "PageUp":
      return Math.max(0, index - Math.max(1, pageRows));
    default:
      return null;
  }
}

function useStableIds(items: readonly ConsumableItem[]): string[] {
  const last = useRef<string[]>([]);
  return useMemo(() => {
    const previous = last.current;
    const same = previous.length === items.length && items.every((item, index) => item.id === previous[index]);
    if (!same) last.current = items.map((item) => item.id);
    return last.current;
  }, [items]);
}

// Whether `ids` is `held` with some ids left out, the rest in their order.
export function onlyRemovedFrom(ids: readonly string[], held: readonly string[]): boolean {
  if (ids.length > held.length) return false;
  let at = 0;
  for (const id of ids) {
    while (at < held.length && held[at] !== id) at += 1;
    if (at === held.length) return false;
    at += 1;
  }
  return true;
}

// The ids the sortable context holds. New ones render every sortable row and
// its drag hooks again, a third of a Delete and next's render; a row that only
// left the list changes nothing for the others until a drag can begin, so the
// ids are taken up then: at a press, a key or focus in the list.
function useSortableIds(ids: string[]): { sortIds: string[]; takeUp: () => void } {
  const [held, setHeld] = useState(ids);
  const sortIds = held === ids || onlyRemovedFrom(ids, held) ? held : ids;
  if (sortIds !== held) setHeld(sortIds);
  const latest = useRef(ids);
  latest.current = ids;
  const takeUp = useCallback(() => setHeld(latest.current), []);
  return { sortIds, takeUp };
}

// The view list, windowed, as one listbox: Tab stops at one row (the last
// one the keyboard reached, else the current item, else the first), the
// arrow keys, Home and End move between rows and select the row they reach,
// and the next Tab leaves for the item's actions. However many rows the
// list holds, it is a single stop. The focused row, the Tab-stop row and the
// row being dragged stay mounted when scrolled away, so keyboard focus and a
// drag survive scrolling.
// Memoized: a render of the workbench that leaves the list's inputs as they
// were (a status, a count, the view behind Insights) does not render it, nor
// measure its rows, which would lay out the whole window in that commit.
const ViewList = memo(function ViewList({
  items,
  currentItemId,
  showSpace,
  sortable,
  onSelectItem,
  onDragEnd,
  hasMore,
  onLoadMore,
  onLoadEnd,
  onLoadBefore,
  gapAt = null,
  total,
  container,
  dragNotes,
  measuredRowHeight,
}: Pick<
  ItemListPanelProps,
  | "items"
  | "currentItemId"
  | "showSpace"
  | "sortable"
  | "onSelectItem"
  | "onDragEnd"
  | "hasMore"
  | "onLoadMore"
  | "onLoadEnd"
  | "onLoadBefore"
  | "gapAt"
  | "total"
> & {
  container: HTMLElement | null;
  dragNotes: HTMLElement | null;
  measuredRowHeight: RowHeightMemory;
}) {
  const sensors = useSensors(
    useSensor(PointerSensor, pointerSensorOptions),
    useSensor(KeyboardSensor, keyboardSensorOptions),
  );
  // An action that changes a row but not the order (Star, an edit, a move)
  // keeps the same ids, so the sortable rows and the window's geometry,
  // which follow the ids, are left as they are.
  const accessibility = useMemo(() => (dragNotes ? { container: dragNotes } : dragAccessibility), [dragNotes]);
  const ids = useStableIds(items);
  const { sortIds, takeUp } = useSortableIds(ids);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [draggedId, setDraggedId] = useState<string | null>(null);
  const [keyboardId, setKeyboardId] = useState<string | null>(null);
  const idSet = useMemo(() => new Set(ids), [ids]);
  const known = (id: string | null) => id !== null && idSet.has(id);
  const tabStopId = known(keyboardId) ? keyboardId : known(currentItemId) ? currentItemId : (ids[0] ?? null);
  const setSize = Math.max(total ?? 0, items.length);
  const loadedRows: LoadedRows = useMemo(
    () => ({ loaded: items.length, gapAt, size: setSize }),
    [items.length, gapAt, setSize],
  );
  const shown = useMemo(() => shownIds(ids, gapAt), [ids, gapAt]);
  const standIns = useMemo(() => new Map([[gapRowId, gapRows(loadedRows)]]), [loadedRows]);
  const { entries, indexById, revealRow, firstInView, lastInView, viewInUpperHalf, pageRows, rowHeight } =
    useListWindow(container, shown, [focusedId, draggedId, tabStopId], standIns, measuredRowHeight);
  // Near the loaded start's end the next page is asked for; with a gap, the
  // page before the loaded end when the view is nearer that side.
  const headEnd = gapAt ?? items.length;
  const nearHeadEnd = lastInView >= headEnd - loadAheadRows && firstInView <= headEnd;
  const nearTailStart = gapAt !== null && lastInView >= gapAt && firstInView <= gapAt + loadAheadRows;
  const inGapOnly = gapAt !== null && firstInView === gapAt && lastInView === gapAt;
  const backward = nearTailStart && (!nearHeadEnd || (inGapOnly && !viewInUpperHalf(gapAt)));
  useEffect(() => {
    if (backward) void onLoadBefore?.();
    else if (hasMore && nearHeadEnd) void onLoadMore?.();
  }, [hasMore, nearHeadEnd, backward, items.length, onLoadMore, onLoadBefore]);
  const indexRef = useRef(indexById);
  indexRef.current = indexById;
  // A new current item (the next one after a delete, an opened search
  // result) is scrolled into view; the row may not be mounted yet.
  useLayoutEffect(() => {
    if (currentItemId !== null) revealRow(indexRef.current.get(currentItemId) ?? -1);
  }, [currentItemId, revealRow]);

  // A keyboard drag moves with the arrow keys itself; the list leaves them to it.
  const dragging = useRef(false);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const rowsRef = useRef(loadedRows);
  rowsRef.current = loadedRows;
  const onSelectRef = useRef(onSelectItem);
  onSelectRef.current = onSelectItem;
  const loaders = useRef({ hasMore, onLoadMore, onLoadEnd, onLoadBefore });
  loaders.current = { hasMore, onLoadMore, onLoadEnd, onLoadBefore };
  // Each mounted row's place in the whole view and the view's size, loaded or
  // not, written on the rows rather than rendered: a row leaving the list
  // moves every row after it, and rendering them all would cost a Delete and
  // next a render of every row in view.
  useLayoutEffect(() => {
    if (!container) return;
    const size = String(setSize);
    for (const row of container.querySelectorAll<HTMLElement>(":scope > [data-item-id]")) {
      const index = indexRef.current.get(row.dataset.itemId!);
      const place = index === undefined ? null : positionOfShown(rowsRef.current, index);
      if (place === null) continue;
      const position = String(place + 1);
      if (row.getAttribute("aria-posinset") !== position) row.setAttribute("aria-posinset", position);
      if (row.getAttribute("aria-setsize") !== size) row.setAttribute("aria-setsize", size);
    }
  });
  // The row an arrow key moved to gets the focus once it is mounted.
  const focusPending = useRef<string | null>(null);
  useLayoutEffect(() => {
    const id = focusPending.current;
    if (id === null || !container) return;
    const row = container.querySelector<HTMLElement>(`:scope > [data-item-id="${CSS.escape(id)}"]`);
    if (row) {
      focusPending.current = null;
      row.focus();
    }
  });

  useEffect(() => {
    const node = container;
    if (!node) return undefined;
    // The row at a place in the view, once loaded: the loads show their
    // rows in the same task, so the rows are there when a load answers.
    const moveTo = (position: number) => {
      const at = shownAtPosition(rowsRef.current, position);
      const loaded = at === null ? null : loadedIndexOf(rowsRef.current, at);
      const item = loaded === null ? undefined : itemsRef.current[loaded];
      if (at === null || !item) return false;
      focusPending.current = item.id;
      setKeyboardId(item.id);
      revealRow(at);
      onSelectRef.current(item);
      return true;
    };
    // Keys past the loaded rows load toward their target, a page at a time;
    // another key meanwhile takes over.
    let keyed = 0;
    const reach = async (position: number, from: number, end: boolean) => {
      const press = (keyed += 1);
      for (let pages = 0; pages < 8 && press === keyed && !moveTo(position); pages += 1) {
        const { hasMore: more, onLoadMore: forward, onLoadEnd: last, onLoadBefore: back } = loaders.current;
        const rowsNow = rowsRef.current;
        const load =
          end && more && rowsNow.gapAt === null
            ? last
            : rowsNow.gapAt !== null && position < from
              ? back
              : more || rowsNow.gapAt !== null
                ? forward
                : undefined;
        if (!load || (await load()) === null) {
          // Nothing more to load: the nearest loaded row on the way.
          if (press === keyed && rowsRef.current.gapAt === null) moveTo(Math.min(position, rowsRef.current.loaded - 1));
          return;
        }
      }
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (dragging.current || !(event.target instanceof HTMLElement)) return;
      const id = event.target.closest<HTMLElement>("[data-item-id]")?.dataset.itemId;
      const index = id === undefined ? undefined : indexRef.current.get(id);
      const position = index === undefined ? null : positionOfShown(rowsRef.current, index);
      if (position === null) return;
      const target = listKeyTarget(event, position, rowsRef.current.size, pageRows());
      if (target === null) return;
      event.preventDefault();
      if (target === position) return;
      keyed += 1;
      if (!moveTo(target)) void reach(target, position, event.key === "End");
    };
    const onFocusIn = (event: FocusEvent) => {
      const row = event.target instanceof HTMLElement ? event.target.closest<HTMLElement>("[data-item-id]") : null;
      setFocusedId(row?.dataset.itemId ?? null);
      if (row?.dataset.itemId) setKeyboardId(row.dataset.itemId);
    };
    const onFocusOut = (event: FocusEvent) => {
      if (!(event.relatedTarget instanceof Node) || !node.contains(event.relatedTarget)) setFocusedId(null);
    };
    node.addEventListener("keydown", onKeyDown);
    node.addEventListener("focusin", onFocusIn);
    node.addEventListener("focusout", onFocusOut);
    // Before a drag's sensors see the event.
    const drags = ["pointerdown", "keydown", "focusin"] as const;
    for (const name of drags) node.addEventListener(name, takeUp, { capture: true });
    return () => {
      node.removeEventListener("keydown", onKeyDown);
      node.removeEventListener("focusin", onFocusIn);
      node.removeEventListener("focusout", onFocusOut);
      for (const name of drags) node.removeEventListener(name, takeUp, { capture: true });
    };
  }, [container, revealRow, pageRows, takeUp]);

  const Row = sortable ? SortableItemRow : ItemRow;
  const rows = entries.map((entry) => {
    if (entry.kind === "spacer") {
      return (
        <div
          key={entry.key}
          className="item-list-spacer"
          aria-hidden="true"
          style={{ height: entry.height, flexShrink: 0 }}
        />
      );
    }
    const loaded = loadedIndexOf(loadedRows, entry.index);
    if (loaded === null) {
      return (
        <div
          key={gapRowId}
          className="item-list-spacer"
          aria-hidden="true"
          style={{ height: rowHeight(entry.index), flexShrink: 0 }}
        />
      );
    }
    const item = items[loaded];
    return (
      <Row
        key={item.id}
        item={item}
        selected={item.id === currentItemId}
        tabStop={item.id === tabStopId}
        showSpace={showSpace}
        onSelect={onSelectItem}
      />
    );
  });
  if (!sortable) return <>{rows}</>;
  return (
    <DndContext
      sensors={sensors}
      collisionDetection={closestCenter}
      accessibility={accessibility}
      onDragStart={(event: DragStartEvent) => {
        dragging.current = true;
        setDraggedId(String(event.active.id));
      }}
      onDragCancel={() => {
        dragging.current = false;
        setDraggedId(null);
      }}
      onDragEnd={(event: DragEndEvent) => {
        dragging.current = false;
        setDraggedId(null);
        onDragEnd(event);
      }}
    >
      <SortableContext items={sortIds} strategy={verticalListSortingStrategy}>
        {rows}
      </SortableContext>
    </DndContext>
  );
});

export function ItemListPanel(props: ItemListPanelProps) {
  const text = listPanelText(props.view);
  // Held as state so the windowed list renders again once the node exists.
  const [listNode, setListNode] = useState<HTMLDivElement | null>(null);
  const [dragNotes, setDragNotes] = useState<HTMLDivElement | null>(null);
  // The list unmounts behind an empty view or a search; its row height stays.
  const rowHeight = useRef<number | null>(null);

  let list: ReactNode;
  const viewList = !props.searchActive && props.items.length > 0;
  if (props.searchActive && props.searchPending) {
    // Still: the heading's spinner turns already, and a second one here made
    // every frame of the wait repaint the box spanning both.
    list = (
      <div className="empty-state">
        <Search size={20} aria-hidden="true" />
        <p>Searching...</p>
      </div>
    );
  } else if (props.searchActive && props.searchResults.length > 0) {
    list = (
      <>
        {searchCutNote(props.searchCut, props.searchResults.length) !== null ? (
          <p className="search-cut-note" role="status">
            {searchCutNote(props.searchCut, props.searchResults.length)}
          </p>
        ) : null}
        {props.searchResults.map((result) => (
          <SearchResultRow key={result.id} result={result} onOpen={props.onOpenSearchResult} />
        ))}
      </>
    );
  } else if (props.searchActive) {
    list = (
      <div className="empty-state">
        <Search size={20} aria-hidden="true" />
        <p>{searchCutNote(props.searchCut, 0) ?? "No matching captures."}</p>
      </div>
    );
  } else if (props.items.length === 0) {
    list = (
      <div className="empty-state">
        <ListChecks size={20} aria-hidden="true" />
        <p>{text.empty}</p>
      </div>
    );
  } else {
    list = (
      <ViewList
        items={props.items}
        currentItemId={props.currentItemId}
        showSpace={props.showSpace}
        sortable={props.sortable}
        onSelectItem={props.onSelectItem}
        onDragEnd={props.onDragEnd}
        hasMore={props.hasMore}
        onLoadMore={props.onLoadMore}
        onLoadEnd={props.onLoadEnd}
        onLoadBefore={props.onLoadBefore}
        gapAt={props.gapAt}
        total={props.total}
        container={listNode}
        dragNotes={dragNotes}
        measuredRowHeight={rowHeight}
      />
    );
  }

  return (
    <section
      className={props.concealed ? "item-list-panel concealed" : "item-list-panel"}
      aria-label={text.ariaLabel}
      inert={props.concealed}
    >
      <div className="panel-heading list-panel-heading">
        <div className="panel-heading-main">
          <p className="panel-eyebrow">{text.eyebrow}</p>
          <h2>{text.title}</h2>
        </div>
        <div className="search-toolbar">
          <label
            className={props.searchInput !== "" ? "capture-search field-shell has-clear" : "capture-search field-shell"}
          >
            <Search size={14} aria-hidden="true" />
            <input
              type="search"
              className="field-control"
              aria-label="Search captures"
              placeholder="Search captures"
              maxLength={SEARCH_QUERY_MAX_LENGTH}
              value={props.searchInput}
              onChange={(event) => props.onSearchInputChange(event.target.value)}
            />
            {props.searchInput !== "" ? (
              <button
                type="button"
                className="clear-search-button"
                aria-label="Clear search"
                onClick={props.onClearSearch}
              >
                <X size={13} aria-hidden="true" />
              </button>
            ) : null}
          </label>
          <div className="panel-heading-controls">
            {props.filterControls}
            {props.loading || props.searchLoading ? <Loader2 className="spin" size={16} aria-label="Loading" /> : null}
          </div>
        </div>
      </div>
      {/* The list fills a frame of the panel's size out of the flow, so rows
          changing lay out and paint the list alone (see .window-title-block). */}
      <div className="item-list-frame">
        <div
          className="item-list"
          ref={setListNode}
          role={viewList ? "listbox" : undefined}
          aria-label={viewList ? text.ariaLabel : undefined}
        >
          {list}
        </div>
        <div className="drag-notes" ref={setDragNotes} />
      </div>
    </section>
  );
}
