import { useFileDrop } from "../bridge/fileDrop";
import { usePasteFiles } from "../bridge/pasteFiles";
import { useSpaceShortcutKeys, type SpaceShortcutKeysInput } from "./useSpaceShortcutKeys";

export interface WorkbenchInputInput {
  spaceKeys: SpaceShortcutKeysInput;
  // Whether files dropped or pasted on the window attach to the current item.
  attachEnabled: boolean;
  attachPaths: (paths: string[]) => void;
  attachFiles: (files: File[]) => void;
}

// What reaches the workbench from outside its controls: the Space keys, and
// files dropped on the window or pasted into it.
export function useWorkbenchInput({ spaceKeys, attachEnabled, attachPaths, attachFiles }: WorkbenchInputInput): void {
  useSpaceShortcutKeys(spaceKeys);
  useFileDrop({ enabled: attachEnabled, onDropPaths: attachPaths });
  usePasteFiles({ enabled: attachEnabled, onPasteFiles: attachFiles, onPastePaths: attachPaths });
}
