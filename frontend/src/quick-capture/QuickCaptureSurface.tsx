import { useCallback, useRef, useState } from "react";
import { Check } from "lucide-react";
import type { Api } from "../bridge/api";
import { runtime, type RuntimeStorage } from "../bridge/runtime";
import { WindowChrome } from "../app/WindowChrome";
import type { WindowApi } from "../app/windowApi";
import { generalSpaceId } from "../spaces/spaceHelpers";
import { ImagePreview } from "../workbench/attachmentViews";
import { CaptureToolDock } from "./CaptureToolDock";
import { captureNotices } from "./captureNotices";
import { browserDomRuntime, type DomRuntime } from "./domRuntime";
import { takeKeysWhenFocused, type EarlyKeys } from "./earlyKeys";
import { PendingAttachmentStrip, type PreviewState } from "./PendingAttachmentStrip";
import { quickCaptureKeys } from "./quickCaptureKeys";
import { QuickCaptureSpaceRow } from "./QuickCaptureSpaceRow";
import { useCaptureAttachments } from "./useCaptureAttachments";
import { useCaptureMode } from "./useCaptureMode";
import { useCaptureSession } from "./useCaptureSession";
import { useQuickCaptureFocus } from "./useQuickCaptureFocus";
import { useQuickCaptureSpaces } from "./useQuickCaptureSpaces";
import { useToolDock } from "./useToolDock";

export { browserDomRuntime, type DomRuntime } from "./domRuntime";
export { quickCaptureDraftKey } from "./quickCaptureDraft";

export interface QuickCaptureSurfaceProps {
  api: Api;
  windowApi: WindowApi;
  domRuntime?: DomRuntime;
  draftStorage?: RuntimeStorage;
  isApplePlatform?: boolean;
  now?: () => number;
  // Keys typed before the text box was ready; they go into it at mount.
  earlyKeys?: EarlyKeys;
  // Tells the host that the focused text box takes keys.
  takeKeys?: () => void;
}

export function QuickCaptureSurface({
  api,
  windowApi,
  domRuntime = browserDomRuntime,
  draftStorage = runtime.storage,
  isApplePlatform = runtime.isApplePlatform,
  now = Date.now,
  earlyKeys,
  takeKeys = takeKeysWhenFocused,
}: QuickCaptureSurfaceProps) {
  const [previewAsset, setPreviewAsset] = useState<PreviewState | null>(null);
  const [dragActive, setDragActive] = useState(false);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const focusBody = useCallback(() => bodyRef.current?.focus(), []);

  const dock = useToolDock(domRuntime);
  const session = useCaptureSession({ api, windowApi, draftStorage, now, onHide: dock.close });
  const spaces = useQuickCaptureSpaces({ api, focusBody, setError: session.setError });
  const capture = useCaptureMode(api, (mode) => spaces.persistCapturePreferences({ defaultMode: mode }));
  const attachments = useCaptureAttachments({
    api,
    windowApi,
    captureMode: capture.mode,
    busy: session.busy,
    bodyRef,
    addDraft: session.addDraft,
    setCapturing: session.setCapturing,
    setError: session.setError,
    setHint: session.setHint,
    setModeMenuOpen: dock.setModeMenuOpen,
    setToolsFocused: dock.setFocused,
    setDragActive,
    focusBody,
  });

  // Spaces and preferences, at start and on every show of the window.
  const { loadSpaces } = spaces;
  const { takeStored } = capture;
  const reload = useCallback(async () => {
    const preferences = await loadSpaces();
    if (preferences) takeStored(preferences.defaultMode);
  }, [loadSpaces, takeStored]);
  useQuickCaptureFocus({
    domRuntime,
    bodyRef,
    formRef,
    toolRegionRef: dock.regionRef,
    earlyKeys,
    takeKeys,
    focusBody,
    onShown: reload,
    setBody: session.setBody,
    setToolsHovered: dock.setHovered,
  });

  const hide = () => void session.hide().catch(() => undefined);
  const save = () =>
    void session.save(spaces.selectedSpace?.id ?? generalSpaceId, (spaceId) =>
      spaces.persistCapturePreferences({ lastSpaceId: spaceId }),
    );
  const keys = quickCaptureKeys({
    isApplePlatform,
    spaces,
    dock,
    schedulePasteFallback: attachments.scheduleNativeClipboardPasteFallback,
    save,
    hide,
  });

  // A body over the limit says so where a refusal would show.
  const notices = captureNotices(session.error ?? session.bodyLimit, session.hint);

  return (
    <main
      className={dragActive ? "quick-capture-shell file-drop-active" : "quick-capture-shell"}
      data-testid="quick-capture-surface"
    >
      <WindowChrome
        compact
        title="Quick Capture"
        closeLabel="Close Quick Capture"
        showMinimize={false}
        showMaximize={false}
        onClose={hide}
        windowApi={windowApi}
      />
      <form
        ref={formRef}
        className="quick-capture-panel"
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
        onKeyDownCapture={keys.onFormKeyDownCapture}
        onPaste={(event) => void attachments.handlePaste(event)}
      >
        <label className="visually-hidden" htmlFor="quick-capture">
          Quick capture
        </label>
        <QuickCaptureSpaceRow spaces={spaces} errorLine={notices.errorLine} />
        <div className="quick-capture-compose">
          <textarea
            ref={bodyRef}
            id="quick-capture"
            rows={4}
            value={session.body}
            aria-describedby={notices.describedBy}
            onChange={(event) => session.edit(event.target.value)}
            onKeyDown={keys.onBodyKeyDown}
          />
          <CaptureToolDock
            dock={dock}
            capture={capture}
            capturing={session.capturing}
            disabled={session.saving || session.capturing}
            onScreenshot={() => void attachments.attachCapture()}
            onPaste={() => void attachments.prepareClipboardPaste()}
            onFiles={() => void attachments.attachFiles()}
          />
        </div>
        {spaces.spaceSwitcherOpen ? null : notices.errorLine}
        {notices.hintLine}
        {session.assets.length > 0 ? (
          <PendingAttachmentStrip assets={session.assets} onPreview={setPreviewAsset} onRemove={session.removeAsset} />
        ) : null}
        <div className="quick-capture-actions">
          <button type="submit" className="primary-button" disabled={!session.canSave}>
            <Check size={15} aria-hidden="true" />
            Save
          </button>
        </div>
      </form>
      {dragActive ? <div className="file-drop-overlay">Drop files to attach</div> : null}
      {previewAsset ? <ImagePreview {...previewAsset} onClose={() => setPreviewAsset(null)} /> : null}
    </main>
  );
}
