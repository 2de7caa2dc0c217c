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
  utf8ReadAsLatin1,
} from "./fileTransfer";

// What a paste holds, decided once for every surface that takes files:
// files with their data, file-manager paths in the text, or files announced
// without either (the host reads the system clipboard; `announced` is false
// for a paste that names no type at all). "other" is text or an image item,
// left to the surface; "text" is text the page would put in wrongly, given
// as it was meant.
export type PasteDecision =
  | { kind: "files"; files: File[] }
  | { kind: "paths"; paths: string[] }
  | { kind: "copied-files"; text: string; announced: boolean }
  | { kind: "text"; text: string }
  | { kind: "other" };

export function decidePaste(data: DataTransfer): PasteDecision {
  const files = Array.from(data.files ?? []);
  if (files.length > 0) return { kind: "files", files };
  if (hasFileTransferType(data)) {
    const paths = parsePastedPaths(readClipboardPathText(data));
    if (paths.length > 0) return { kind: "paths", paths };
  }
  const text = pastedPlainText(data);
  const announced = Array.from(data.types ?? []).length > 0;
  // A clipboard that offers its text only as UTF8_STRING (as xclip does)
  // reaches the page with no types but with its text: it is text.
  if (announcesCopiedFiles(data) && (announced || text === "")) {
    return { kind: "copied-files", text, announced };
  }
  const meant = utf8ReadAsLatin1(text);
  return meant === null ? { kind: "other" } : { kind: "text", text: meant };
}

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
      const decision = decidePaste(data);
      if (decision.kind === "text") {
        event.preventDefault();
        insertPastedText(decision.text);
        return;
      }
      if (decision.kind === "files") {
        event.preventDefault();
        callbacks.current.onPasteFiles(decision.files);
        return;
      }
      const pastePaths = callbacks.current.onPastePaths;
      if (!pastePaths || decision.kind === "other") return;
      event.preventDefault();
      if (decision.kind === "paths") {
        pastePaths(decision.paths);
        return;
      }
      // Files announced without their data: the host reads them, and only a
      // clipboard that holds none lets the text through after all.
      void readHostClipboardPaths().then((hostPaths) => {
        if (hostPaths.length > 0) callbacks.current.onPastePaths?.(hostPaths);
        else insertPastedText(decision.text);
      });
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [enabled, callbacks]);
}
