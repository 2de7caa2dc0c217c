import { useEffect } from "react";
import { useLatest } from "../lib/useLatest";
import {
  announcesCopiedFiles,
  hasFileTransferType,
  insertPastedText,
  parsePastedPaths,
  pastedPlainText,
  readClipboardPathText,
  readHostClipboardPaths,
} from "./fileTransfer";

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
      if (!pastePaths) return;
      if (hasFileTransferType(data)) {
        const paths = parsePastedPaths(readClipboardPathText(data));
        if (paths.length > 0) {
          event.preventDefault();
          pastePaths(paths);
          return;
        }
      }
      if (!announcesCopiedFiles(data)) return;
      // Files announced without their data: the host reads them, and only a
      // clipboard that holds none lets the text through after all.
      event.preventDefault();
      const text = pastedPlainText(data);
      void readHostClipboardPaths().then((hostPaths) => {
        if (hostPaths.length > 0) callbacks.current.onPastePaths?.(hostPaths);
        else insertPastedText(text);
      });
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [enabled, callbacks]);
}
