import { useRef, type ClipboardEvent, type Dispatch, type RefObject, type SetStateAction } from "react";
import type { Api } from "../bridge/api";
import { describeError } from "../bridge/errors";
import { useFileDrop } from "../bridge/fileDrop";
import { insertPastedText, readHostClipboardPaths } from "../bridge/fileTransfer";
import { decidePaste } from "../bridge/pasteFiles";
import { logRenderer } from "../bridge/rendererLog";
import type { WindowApi } from "../app/windowApi";
import { attachmentSizeLimit, attachmentSizeLimitText, pathDisplayName, readFileAsBase64 } from "../workbench/format";
import { measureImage } from "./pendingAttachments";
import { describeShown } from "./useQuickCaptureSpaces";

const surfaceContext = { surface: "quick_capture" };
const imageTypes = ["image/png", "image/jpeg"];
const pasteHint = "Press Ctrl+V / Cmd+V to paste an image";

export interface CaptureAttachmentsInput {
  api: Api;
  windowApi: WindowApi;
  captureMode: CaptureMode;
  // Whether a save or an attachment is under way: a new attachment waits for neither.
  busy: RefObject<{ saving: boolean; capturing: boolean }>;
  bodyRef: RefObject<HTMLTextAreaElement | null>;
  addDraft: (draft: CaptureAssetDraft) => void;
  setCapturing: (capturing: boolean) => void;
  setError: (text: string | null) => void;
  setHint: (text: string | null) => void;
  setModeMenuOpen: Dispatch<SetStateAction<boolean>>;
  setToolsFocused: Dispatch<SetStateAction<boolean>>;
  setDragActive: (active: boolean) => void;
  focusBody: () => void;
}

// How quick capture gets its attachments: a screenshot, the file chooser,
// a paste (files, paths, an image, else the host's clipboard image) and a drop.
export function useCaptureAttachments({
  api,
  windowApi,
  captureMode,
  busy,
  bodyRef,
  addDraft,
  setCapturing,
  setError,
  setHint,
  setModeMenuOpen,
  setToolsFocused,
  setDragActive,
  focusBody,
}: CaptureAttachmentsInput) {
  const pasteEvents = useRef(0);
  const nativeAttempts = useRef(0);
  const clearMessages = () => {
    setError(null);
    setHint(null);
  };

  const attachCapture = async () => {
    if (busy.current.capturing || busy.current.saving) return;
    setModeMenuOpen(false);
    setCapturing(true);
    clearMessages();
    let hidden = false;
    try {
      await windowApi.hideQuickCapture();
      hidden = true;
      addDraft(await api.prepareCaptureAsset(captureMode));
    } catch (failure) {
      setError(describeShown(failure));
    }
    if (hidden) {
      try {
        await windowApi.showQuickCapture();
      } catch (failure) {
        void logRenderer("warn", "Quick Capture restore after screenshot failed", {
          ...surfaceContext,
          action: "attach_screenshot",
          error: describeError(failure),
        });
      }
    }
    setCapturing(false);
    setToolsFocused(false);
    focusBody();
  };

  const attachNativeClipboardImage = async (source: string, context: Record<string, string | number> = {}) => {
    if (busy.current.capturing || busy.current.saving) return false;
    nativeAttempts.current += 1;
    clearMessages();
    try {
      const draft = await api.prepareCaptureAssetFromClipboardImage();
      if (!draft) return false;
      addDraft(draft);
      return true;
    } catch (failure) {
      setError("Paste image failed");
      void logRenderer("warn", "Quick Capture native clipboard image failed", {
        ...surfaceContext,
        action: "paste_image",
        source,
        ...context,
        error: describeError(failure),
      });
      return false;
    }
  };

  const attachImageBlob = async (file: File) => {
    if (!imageTypes.includes(file.type)) return;
    clearMessages();
    setCapturing(true);
    try {
      const [bytes, size] = await Promise.all([readFileAsBase64(file), measureImage(file)]);
      addDraft(await api.prepareCaptureAssetFromPaste(bytes, file.type, size.width, size.height));
    } catch (failure) {
      setError("Paste image failed");
      void logRenderer("warn", "Quick Capture paste image failed", {
        ...surfaceContext,
        action: "paste_image",
        error: describeError(failure),
        mimeType: file.type,
      });
    }
    setCapturing(false);
  };

  const attachFileBlob = async (file: File) => {
    if (busy.current.capturing || busy.current.saving) return;
    setModeMenuOpen(false);
    clearMessages();
    setCapturing(true);
    try {
      if (file.size > attachmentSizeLimit) throw attachmentSizeLimitText;
      const bytes = await readFileAsBase64(file);
      addDraft(await api.prepareCaptureAssetFromFileBytes(bytes, file.name));
    } catch (failure) {
      setError(describeShown(failure));
    }
    setCapturing(false);
  };

  const attachFilePaths = async (paths: string[]) => {
    if (busy.current.capturing || busy.current.saving || paths.length === 0) return;
    setModeMenuOpen(false);
    clearMessages();
    setCapturing(true);
    const settled = await Promise.allSettled(paths.map((path) => api.prepareCaptureAssetFromFile(path)));
    const notes: string[] = [];
    settled.forEach((outcome, index) => {
      if (outcome.status === "fulfilled") addDraft(outcome.value);
      else notes.push(`Could not attach ${pathDisplayName(paths[index])}: ${describeShown(outcome.reason)}`);
    });
    if (notes.length > 0) setError(notes.join("; "));
    setCapturing(false);
    setToolsFocused(false);
    focusBody();
  };

  const attachFiles = async () => {
    if (busy.current.capturing || busy.current.saving) return;
    let paths: string[] | null;
    try {
      paths = await api.chooseCaptureFiles();
    } catch (failure) {
      setError(describeShown(failure));
      return;
    }
    if (!paths || paths.length === 0) return;
    await attachFilePaths(paths);
  };

  const prepareClipboardPaste = async () => {
    setModeMenuOpen(false);
    setToolsFocused(false);
    focusBody();
    const attached = await attachNativeClipboardImage("paste_button");
    if (!attached) setHint(pasteHint);
  };

  const scheduleNativeClipboardPasteFallback = () => {
    const events = pasteEvents.current;
    const attempts = nativeAttempts.current;
    const text = bodyRef.current?.value ?? "";
    setTimeout(() => {
      if (
        pasteEvents.current === events &&
        nativeAttempts.current === attempts &&
        (bodyRef.current?.value ?? "") === text
      ) {
        void attachNativeClipboardImage("keyboard_fallback");
      }
    }, 80);
  };

  const handlePaste = async (event: ClipboardEvent<HTMLFormElement>) => {
    pasteEvents.current += 1;
    const data = event.clipboardData;
    if (!data) return;
    const items = Array.from(data.items ?? []);
    const types = [...new Set(items.map((item) => item.type).filter((type) => type !== ""))].sort();
    const pasteContext = { itemCount: items.length, itemTypes: types.length > 0 ? types.join(",") : "none" };
    const decision = decidePaste(data);
    if (decision.kind === "text") {
      event.preventDefault();
      insertPastedText(decision.text);
      return;
    }
    if (decision.kind !== "other") {
      event.preventDefault();
      if (busy.current.capturing || busy.current.saving) return;
      if (decision.kind === "files") {
        for (const file of decision.files) {
          if (imageTypes.includes(file.type)) await attachImageBlob(file);
          else await attachFileBlob(file);
        }
        return;
      }
      if (decision.kind === "paths") {
        await attachFilePaths(decision.paths);
        return;
      }
      // Files announced without their data: the host reads them from the
      // system clipboard. A paste that names nothing may instead be an image
      // only the host can read.
      const hostPaths = await readHostClipboardPaths();
      if (hostPaths.length > 0) await attachFilePaths(hostPaths);
      else if (decision.announced) insertPastedText(decision.text);
      else void attachNativeClipboardImage("paste_event", pasteContext);
      return;
    }
    const imageItem = items.find((item) => imageTypes.includes(item.type));
    if (!imageItem) {
      const hasText = Array.from(data.types ?? []).includes("text/plain");
      if (!hasText && items.some((item) => item.type.includes("image"))) {
        event.preventDefault();
        void attachNativeClipboardImage("paste_event", pasteContext);
      }
      return;
    }
    const file = imageItem.getAsFile();
    event.preventDefault();
    if (!file) {
      void logRenderer("warn", "Quick Capture paste image file unavailable", {
        ...surfaceContext,
        action: "paste_image",
        source: "paste_event",
        ...pasteContext,
        mimeType: imageItem.type,
      });
      await attachNativeClipboardImage("paste_event", { ...pasteContext, mimeType: imageItem.type });
      return;
    }
    if (busy.current.capturing || busy.current.saving) return;
    await attachImageBlob(file);
  };

  useFileDrop({
    enabled: true,
    onDropPaths: (paths) => void attachFilePaths(paths),
    onDragStateChange: setDragActive,
  });

  return { attachCapture, attachFiles, prepareClipboardPaste, handlePaste, scheduleNativeClipboardPasteFallback };
}
