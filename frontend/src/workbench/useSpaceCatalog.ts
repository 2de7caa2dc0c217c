import { useCallback, useRef, useState, type Dispatch } from "react";
import type { Api } from "../bridge/api";
import { defaultCapturePreferences, normalizeCapturePreferences } from "../spaces/spaceHelpers";
import type { WorkbenchAction } from "./workbenchState";

export interface SpaceCatalog {
  spaces: Space[];
  spaceTypes: SpaceType[];
  capturePreferences: CapturePreferences;
  latestSpaces: { current: Space[] };
  refreshSpaces: () => Promise<void>;
  setCapturePreferences: (preferences: CapturePreferences) => void;
  replaceSpaces: (spaces: Space[]) => void;
}

// A failed read keeps the previous catalog and leaves the filters alone.
export function useSpaceCatalog(
  api: Pick<Api, "listSpaces" | "listSpaceTypes" | "getCapturePreferences">,
  dispatch: Dispatch<WorkbenchAction>,
  setStatus: (text: string) => void,
): SpaceCatalog {
  const [spaces, setSpaces] = useState<Space[]>([]);
  const [spaceTypes, setSpaceTypes] = useState<SpaceType[]>([]);
  const [capturePreferences, setCapturePreferences] = useState<CapturePreferences>(defaultCapturePreferences);
  const latestSpaces = useRef<Space[]>([]);
  const deps = useRef({ api, dispatch, setStatus });
  deps.current = { api, dispatch, setStatus };

  const refreshSpaces = useCallback(async () => {
    const { api: commands } = deps.current;
    let answers: [Space[], SpaceType[], CapturePreferences];
    try {
      answers = await Promise.all([
        commands.listSpaces(true),
        commands.listSpaceTypes(true),
        commands.getCapturePreferences(),
      ]);
      // A malformed answer is a failed read: the lists feed every filter.
      if (!Array.isArray(answers[0]) || !Array.isArray(answers[1])) throw new Error("malformed Space catalog");
    } catch {
      deps.current.setStatus("Spaces unavailable");
      return;
    }
    const [spaceList, typeList, preferences] = answers;
    latestSpaces.current = spaceList;
    setSpaces(spaceList);
    setSpaceTypes(typeList);
    deps.current.dispatch({
      type: "clearUnavailableFilters",
      activeSpaceIds: spaceList.filter((space) => space.status === "active").map((space) => space.id),
      activeSpaceTypeIds: typeList.filter((type) => type.status === "active").map((type) => type.id),
    });
    setCapturePreferences(normalizeCapturePreferences(preferences));
  }, []);

  // Insights and the reload after a backup import bring their own Space list.
  const replaceSpaces = useCallback((spaceList: Space[]) => {
    latestSpaces.current = spaceList;
    setSpaces(spaceList);
  }, []);

  return { spaces, spaceTypes, capturePreferences, latestSpaces, refreshSpaces, setCapturePreferences, replaceSpaces };
}
