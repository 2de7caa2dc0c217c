import { useCallback, useEffect, useRef, useState } from "react";
import type { Api } from "../bridge/api";

export const searchDebounceMs = 200;
export const searchLimit = 50;

export interface ItemSearch {
  searchInput: string;
  searchQuery: string;
  searchResults: ConsumableItem[];
  searchCut: SearchItemsAnswer["cut"];
  searchLoading: boolean;
  searchActive: boolean;
  searchPending: boolean;
  setSearchInput: (text: string) => void;
  clearSearch: () => void;
  refreshSearchResults: (query: string, spaceId: string | null, spaceTypeId: string | null) => Promise<void>;
}

interface QueuedSearch {
  run: number;
  query: string;
  spaceId: string | null;
  spaceTypeId: string | null;
  done: Array<() => void>;
}

// Every run, also one started by a change event, takes a new generation; only
// the newest run applies its outcome. The host answers searches one at a
// time, each up to its time budget, so a run asked for while another is
// under way waits for it; of the runs waiting only the newest is asked, and
// not even that one once the text typed has moved on (its own debounce then
// asks for it): a query typed with pauses over a million captures waits for
// the one search of a prefix under way at most, not for every pause's prefix.
export function useItemSearch(
  api: Pick<Api, "searchItems">,
  selectedSpaceId: string | null,
  selectedSpaceTypeId: string | null,
  setStatus: (text: string) => void,
): ItemSearch {
  const [searchInput, setInput] = useState("");
  const [searchQuery, setSearchQuery] = useState("");
  const [searchResults, setSearchResults] = useState<ConsumableItem[]>([]);
  const [searchCut, setSearchCut] = useState<SearchItemsAnswer["cut"]>("none");
  const [searchLoading, setSearchLoading] = useState(false);
  const generation = useRef(0);
  const flight = useRef<{ running: boolean; queued: QueuedSearch | null }>({ running: false, queued: null });
  const queryRef = useRef("");
  queryRef.current = searchQuery;
  const typed = useRef("");
  const deps = useRef({ api, setStatus });
  deps.current = { api, setStatus };
  const filters = useRef({ selectedSpaceId, selectedSpaceTypeId });
  filters.current = { selectedSpaceId, selectedSpaceTypeId };

  const search = useCallback(async (next: QueuedSearch) => {
    const state = flight.current;
    state.running = true;
    const { run, query, spaceId, spaceTypeId } = next;
    try {
      const answer = await deps.current.api.searchItems({
        query,
        spaceId,
        spaceTypeId: spaceId ? null : spaceTypeId,
        limit: searchLimit,
      });
      if (run === generation.current) {
        setSearchResults(answer.items);
        setSearchCut(answer.cut);
      }
    } catch {
      if (run === generation.current) {
        setSearchResults([]);
        setSearchCut("none");
        deps.current.setStatus("Search unavailable");
      }
    }
    if (run === generation.current) setSearchLoading(false);
    state.running = false;
    next.done.forEach((resolve) => resolve());
    const waiting = state.queued;
    state.queued = null;
    if (!waiting) return;
    if (waiting.run !== generation.current) {
      // A cleared search leaves nothing to ask for.
      waiting.done.forEach((resolve) => resolve());
    } else if (waiting.query !== typed.current.trim()) {
      // The text typed since is asked for by its own debounce, even when it
      // goes back to this query before then.
      queryRef.current = "";
      setSearchQuery("");
      waiting.done.forEach((resolve) => resolve());
    } else void search(waiting);
  }, []);

  const refreshSearchResults = useCallback(
    (query: string, spaceId: string | null, spaceTypeId: string | null) =>
      new Promise<void>((resolve) => {
        const run = ++generation.current;
        setSearchLoading(true);
        const state = flight.current;
        const done = [...(state.queued?.done ?? []), resolve];
        const next = { run, query, spaceId, spaceTypeId, done };
        if (state.running) state.queued = next;
        else void search(next);
      }),
    [search],
  );

  const setSearchInput = useCallback((text: string) => {
    typed.current = text;
    setInput(text);
    if (text.trim() !== "") setSearchLoading(true);
  }, []);

  const clearSearch = useCallback(() => {
    generation.current += 1;
    typed.current = "";
    setInput("");
    setSearchQuery("");
    setSearchResults([]);
    setSearchCut("none");
    setSearchLoading(false);
  }, []);

  useEffect(() => {
    const trimmed = searchInput.trim();
    if (trimmed === "") {
      generation.current += 1;
      setSearchQuery("");
      setSearchResults([]);
      setSearchCut("none");
      setSearchLoading(false);
      return undefined;
    }
    setSearchLoading(true);
    // The search is asked for from the timer itself: an effect of the new
    // query would wait for the next painted frame first.
    const timer = setTimeout(() => {
      if (trimmed === queryRef.current) {
        setSearchLoading(false);
        return;
      }
      queryRef.current = trimmed;
      setSearchQuery(trimmed);
      const { selectedSpaceId: spaceId, selectedSpaceTypeId: typeId } = filters.current;
      void refreshSearchResults(trimmed, spaceId, typeId);
    }, searchDebounceMs);
    return () => clearTimeout(timer);
  }, [searchInput, refreshSearchResults]);

  // A new filter searches the shown query again.
  const searchedUnder = useRef({ selectedSpaceId, selectedSpaceTypeId });
  useEffect(() => {
    const before = searchedUnder.current;
    if (before.selectedSpaceId === selectedSpaceId && before.selectedSpaceTypeId === selectedSpaceTypeId) return;
    searchedUnder.current = { selectedSpaceId, selectedSpaceTypeId };
    if (queryRef.current === "") return;
    void refreshSearchResults(queryRef.current, selectedSpaceId, selectedSpaceTypeId);
  }, [selectedSpaceId, selectedSpaceTypeId, refreshSearchResults]);

  const trimmed = searchInput.trim();
  const searchActive = trimmed !== "";
  const searchPending = searchActive && (searchLoading || searchQuery !== trimmed);
  return {
    searchInput,
    searchQuery,
    searchResults,
    searchCut,
    searchLoading,
    searchActive,
    searchPending,
    setSearchInput,
    clearSearch,
    refreshSearchResults,
  };
}
