import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Api } from "../bridge/api";
import type { RuntimeStorage } from "../bridge/runtime";
import type { WindowApi } from "../app/windowApi";
import { itemBodyLimitMessage } from "../lib/itemBody";
import { buildPendingAttachment, type PendingAttachment } from "./pendingAttachments";
import { keepDraft, readDraft } from "./quickCaptureDraft";
import { describeShown } from "./useQuickCaptureSpaces";

const captureSource = "desktop_hotkey";

export interface CaptureSessionInput {
  api: Api;
  windowApi: WindowApi;
  draftStorage: RuntimeStorage;
  now: () => number;
  // Called as the window hides, to close what else it shows.
  onHide: () => void;
}

// One capture until it is saved or dismissed: its text (kept as a draft), its
// pending attachments, whether a save or a screenshot is under way, and the
// lines that say why something failed or what to do next.
export function useCaptureSession({ api, windowApi, draftStorage, now, onHide }: CaptureSessionInput) {
  const [body, setBody] = useState(() => readDraft(draftStorage));
  const [assets, setAssets] = useState<PendingAttachment[]>([]);
  const [saving, setSaving] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const busy = useRef({ saving, capturing });
  busy.current = { saving, capturing };

  const bodyLimit = useMemo(() => itemBodyLimitMessage(body), [body]);
  const canSave = (body.trim() !== "" || assets.length > 0) && bodyLimit === null && !saving && !capturing;

  const addDraft = useCallback(
    (draft: CaptureAssetDraft) => setAssets((list) => [...list, buildPendingAttachment(draft, list, now())]),
    [now],
  );
  const removeAsset = useCallback(
    (id: string) => setAssets((list) => list.filter((candidate) => candidate.id !== id)),
    [],
  );
  const edit = useCallback((text: string) => {
    setBody(text);
    setHint(null);
  }, []);

  useEffect(() => keepDraft(draftStorage, body), [draftStorage, body]);

  // The window grows while attachments are pending.
  const expanded = assets.length > 0;
  useEffect(() => {
    void windowApi.setQuickCaptureExpanded(expanded).catch(() => undefined);
  }, [expanded, windowApi]);

  const hide = useCallback(() => {
    setBody("");
    setAssets([]);
    setSaving(false);
    setCapturing(false);
    setError(null);
    setHint(null);
    onHide();
    return windowApi.hideQuickCapture();
  }, [windowApi, onHide]);

  // Into the Space given; `remember` keeps that Space for the next capture.
  const save = async (spaceId: string, remember: (spaceId: string) => Promise<unknown>) => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    try {
      if (assets.length > 0) {
        await api.captureItemWithAssets(
          body,
          null,
          spaceId,
          captureSource,
          assets.map((entry) => entry.draft),
        );
      } else {
        await api.captureItem(body, null, spaceId, captureSource);
      }
      await remember(spaceId);
      await hide();
    } catch (failure) {
      setError(describeShown(failure));
      setSaving(false);
    }
  };

  return {
    body,
    setBody,
    edit,
    assets,
    addDraft,
    removeAsset,
    saving,
    capturing,
    setCapturing,
    busy,
    error,
    setError,
    hint,
    setHint,
    bodyLimit,
    canSave,
    hide,
    save,
  };
}
