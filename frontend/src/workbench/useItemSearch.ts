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

// Every run, also one started by a change event, takes a new generation; only
// the newest run applies its outcome.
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
  const queryRef = useRef("");
  queryRef.current = searchQuery;
  const deps = useRef({ api, setStatus });
  deps.current = { api, setStatus };

  const refreshSearchResults = useCallback(
    async (query: string, spaceId: string | null, spaceTypeId: string | null) => {
      const run = ++generation.current;
      setSearchLoading(true);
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
    },
    [],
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
    const timer = setTimeout(() => {
      if (trimmed === queryRef.current) setSearchLoading(false);
      else setSearchQuery(trimmed);
    }, searchDebounceMs);
    return () => clearTimeout(timer);
  }, [searchInput]);

  useEffect(() => {
    if (searchQuery === "") return;
    void refreshSearchResults(searchQuery, selectedSpaceId, selectedSpaceTypeId);
  }, [searchQuery, selectedSpaceId, selectedSpaceTypeId, refreshSearchResults]);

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
