import { useEffect } from "react";
import { useLatest } from "../lib/useLatest";
import { hasFileTransferType, parsePastedPaths, readClipboardPathText } from "./fileTransfer";

export interface UsePasteFilesProps {
  enabled: boolean;
  onPasteFiles: (files: File[]) => void;
  onPastePaths?: (paths: string[]) => void;
}

// A paste without files or file paths is left to the page (text goes into the
// focused field).
export function usePasteFiles({ enabled, onPasteFiles, onPastePaths }: UsePasteFilesProps): void {
  const callbacks = useLatest({ onPasteFiles, onPastePaths });

  useEffect(() => {
    if (!enabled || typeof document === "undefined") return undefined;
    const onPaste = (event: ClipboardEvent) => {
      const data = event.clipboardData;
      if (!data) return;
      const files = Array.from(data.files ?? []);
      if (files.length > 0) {
        event.preventDefault();
        callbacks.current.onPasteFiles(files);
        return;
      }
      const pastePaths = callbacks.current.onPastePaths;
      if (!pastePaths || !hasFileTransferType(data)) return;
      const paths = parsePastedPaths(readClipboardPathText(data));
      if (paths.length > 0) {
        event.preventDefault();
        pastePaths(paths);
      }
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [enabled, callbacks]);
}
