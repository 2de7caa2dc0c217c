import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Api } from "../bridge/api";
import { describeError, errorText } from "../bridge/errors";
import {
  defaultCapturePreferences,
  generalSpaceId,
  groupSpaces,
  normalizeCapturePreferences,
  otherSpaceTypeId,
} from "../spaces/spaceHelpers";

// A rejection's text as it comes; a thrown error its message; else its text form.
export function describeShown(failure: unknown): string {
  return errorText(failure, describeError(failure));
}

export interface QuickCaptureSpacesInput {
  api: Api;
  focusBody: () => void;
  setError: (text: string | null) => void;
}

// The Spaces, Space Types and capture preferences of quick capture: the
// chosen Space, the switcher's search and a new Space's name and type.
export function useQuickCaptureSpaces({ api, focusBody, setError }: QuickCaptureSpacesInput) {
  const [capturePreferences, setCapturePreferences] = useState<CapturePreferences>(defaultCapturePreferences);
  const [spaces, setSpaces] = useState<Space[]>([]);
  const [spaceTypes, setSpaceTypes] = useState<SpaceType[]>([]);
  const [selectedSpaceId, setSelectedSpaceId] = useState(generalSpaceId);
  const [spaceSwitcherOpen, setSpaceSwitcherOpen] = useState(false);
  const [spaceSearch, setSpaceSearch] = useState("");
  const [newSpaceName, setNewSpaceName] = useState("");
  const [newSpaceTypeId, setNewSpaceTypeId] = useState(otherSpaceTypeId);
  const newSpaceRef = useRef<HTMLInputElement>(null);
  const preferencesRef = useRef(capturePreferences);
  preferencesRef.current = capturePreferences;

  const activeSpaces = useMemo(() => spaces.filter((space) => space.status === "active"), [spaces]);
  const selectedSpace =
    activeSpaces.find((space) => space.id === selectedSpaceId) ??
    activeSpaces.find((space) => space.id === generalSpaceId) ??
    null;
  const pinnedSpaceIds = capturePreferences.pinnedSpaceIds;
  const groupedSpaces = useMemo(
    () => groupSpaces({ spaces: activeSpaces, spaceTypes, query: spaceSearch, pinnedSpaceIds }),
    [activeSpaces, spaceTypes, spaceSearch, pinnedSpaceIds],
  );

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Answers the preferences it loaded, or null when the load failed.
  const loadSpaces = useCallback(async (): Promise<CapturePreferences | null> => {
    let answers: [CapturePreferences, Space[], SpaceType[]];
    try {
      answers = await Promise.all([api.getCapturePreferences(), api.listSpaces(false), api.listSpaceTypes(false)]);
    } catch {
      return null;
    }
    if (!alive.current) return null;
    const [stored, spaceList, typeList] = answers;
    const preferences = normalizeCapturePreferences(stored);
    setCapturePreferences(preferences);
    setSpaces(spaceList);
    setSpaceTypes(typeList);
    const active = spaceList.filter((space) => space.status === "active");
    setSelectedSpaceId(
      active.some((space) => space.id === preferences.lastSpaceId) ? preferences.lastSpaceId! : generalSpaceId,
    );
    const activeTypes = typeList.filter((type) => type.status === "active");
    setNewSpaceTypeId(
      activeTypes.some((type) => type.id === otherSpaceTypeId)
        ? otherSpaceTypeId
        : (activeTypes[0]?.id ?? otherSpaceTypeId),
    );
    return preferences;
  }, [api]);

  // Shown at once; a refused write puts back what was shown before.
  const persistCapturePreferences = useCallback(
    async (patch: Partial<CapturePreferences>) => {
      const before = preferencesRef.current;
      const merged = normalizeCapturePreferences({ ...before, ...patch });
      setCapturePreferences(merged);
      try {
        const stored = normalizeCapturePreferences(await api.setCapturePreferences(merged));
        setCapturePreferences(stored);
        return stored;
      } catch {
        setCapturePreferences(before);
        return before;
      }
    },
    [api],
  );

  const handleSelectSpace = useCallback(
    (spaceId: string) => {
      setSelectedSpaceId(spaceId);
      setSpaceSwitcherOpen(false);
      setSpaceSearch("");
      void persistCapturePreferences({ lastSpaceId: spaceId });
      focusBody();
    },
    [persistCapturePreferences, focusBody],
  );

  const requestCreateSpace = async () => {
    const name = newSpaceName.trim();
    if (name === "") return;
    setError(null);
    try {
      const created = await api.createSpace(name, newSpaceTypeId || otherSpaceTypeId);
      setSpaces((list) => [...list, created]);
      setNewSpaceName("");
      handleSelectSpace(created.id);
    } catch (failure) {
      setError(describeShown(failure));
      // The refused name stays for another try, selected, so typing replaces it.
      newSpaceRef.current?.focus();
      newSpaceRef.current?.select();
    }
  };

  return {
    spaceTypes,
    activeSpaces,
    selectedSpaceId,
    selectedSpace,
    pinnedSpaceIds,
    groupedSpaces,
    spaceSwitcherOpen,
    setSpaceSwitcherOpen,
    spaceSearch,
    setSpaceSearch,
    newSpaceName,
    setNewSpaceName,
    newSpaceTypeId,
    setNewSpaceTypeId,
    newSpaceRef,
    loadSpaces,
    persistCapturePreferences,
    handleSelectSpace,
    requestCreateSpace,
  };
}

export type QuickCaptureSpaces = ReturnType<typeof useQuickCaptureSpaces>;
