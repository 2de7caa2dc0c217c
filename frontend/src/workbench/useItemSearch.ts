import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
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

// Every run, also one started by a change event, takes a new generation; only
// the newest run applies its outcome. Each run is asked for at once: a newer
// search stops the one under way in the store (it answers "stopped", which is
// dropped here), so a query typed with pauses over a million captures never
// waits out the search of an earlier prefix. A run settles when the newest
// run answers, so a caller that awaits it sees what is shown.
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
  const unsettled = useRef<Array<() => void>>([]);
  const queryRef = useRef("");
  queryRef.current = searchQuery;
  const deps = useRef({ api, setStatus });
  deps.current = { api, setStatus };
  const filters = useRef({ selectedSpaceId, selectedSpaceTypeId });
  filters.current = { selectedSpaceId, selectedSpaceTypeId };

  const settleAll = useCallback(() => {
    const waiting = unsettled.current;
    unsettled.current = [];
    waiting.forEach((resolve) => resolve());
  }, []);

  const search = useCallback(
    async (run: number, query: string, spaceId: string | null, spaceTypeId: string | null) => {
      try {
        const answer = await deps.current.api.searchItems({
          query,
          spaceId,
          spaceTypeId: spaceId ? null : spaceTypeId,
          limit: searchLimit,
        });
        if (run !== generation.current) return;
        // Shown in the answer's own task: left to the scheduler, the results
        // waited for another turn of a busy page before their frame.
        flushSync(() => {
          setSearchResults(answer.items);
          setSearchCut(answer.cut);
          setSearchLoading(false);
        });
      } catch {
        if (run !== generation.current) return;
        setSearchResults([]);
        setSearchCut("none");
        setSearchLoading(false);
        deps.current.setStatus("Search unavailable");
      }
      settleAll();
    },
    [settleAll],
  );

  const refreshSearchResults = useCallback(
    (query: string, spaceId: string | null, spaceTypeId: string | null) =>
      new Promise<void>((resolve) => {
        const run = ++generation.current;
        setSearchLoading(true);
        unsettled.current.push(resolve);
        void search(run, query, spaceId, spaceTypeId);
      }),
    [search],
  );

  const setSearchInput = useCallback((text: string) => {
    setInput(text);
    if (text.trim() !== "") setSearchLoading(true);
  }, []);

  const clearSearch = useCallback(() => {
    generation.current += 1;
    setInput("");
    setSearchQuery("");
    setSearchResults([]);
    setSearchCut("none");
    setSearchLoading(false);
    settleAll();
  }, [settleAll]);

  // Laid out with the key's own commit, so the wait runs from the key and
  // not from the frame painted after it.
  useLayoutEffect(() => {
    const trimmed = searchInput.trim();
    if (trimmed === "") {
      generation.current += 1;
      setSearchQuery("");
      setSearchResults([]);
      setSearchCut("none");
      setSearchLoading(false);
      settleAll();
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
  }, [searchInput, refreshSearchResults, settleAll]);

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
