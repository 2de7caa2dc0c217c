import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "lucide-react";
import type { Api } from "../bridge/api";
import { itemBodyLimitMessage } from "../lib/itemBody";
import { runtime, type RuntimeStorage } from "../bridge/runtime";

export { browserDomRuntime, type DomRuntime } from "./domRuntime";
export { quickCaptureDraftKey } from "./quickCaptureDraft";
import { WindowChrome } from "../app/WindowChrome";
import type { WindowApi } from "../app/windowApi";
import { generalSpaceId } from "../spaces/spaceHelpers";
import { isEditableTarget } from "../spaces/shortcutKeys";
import { ImagePreview } from "../workbench/attachmentViews";
import { isComposing } from "../workbench/useCurrentItemEditing";
import { CaptureToolDock } from "./CaptureToolDock";
import { spaceForKey } from "./spaceKeys";
import { takeKeysWhenFocused, type EarlyKeys } from "./earlyKeys";
import { browserDomRuntime, type DomRuntime } from "./domRuntime";
import { keepDraft, readDraft } from "./quickCaptureDraft";
import { useQuickCaptureFocus } from "./useQuickCaptureFocus";
import { useCaptureAttachments } from "./useCaptureAttachments";
import { PendingAttachmentStrip, type PreviewState } from "./PendingAttachmentStrip";
import { describeShown, useQuickCaptureSpaces } from "./useQuickCaptureSpaces";
import { QuickCaptureSpaceSwitcher } from "./QuickCaptureSpaceSwitcher";
import {
  buildPendingAttachment,
  defaultCaptureMode,
  sessionCaptureModes,
  usableCaptureMode,
  type PendingAttachment,
} from "./pendingAttachments";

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

const captureSource = "desktop_hotkey";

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
  const [body, setBody] = useState(() => readDraft(draftStorage));
  const [captureMode, setCaptureMode] = useState<CaptureMode>(defaultCaptureMode);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [assets, setAssets] = useState<PendingAttachment[]>([]);
  const [previewAsset, setPreviewAsset] = useState<PreviewState | null>(null);
  const [saving, setSaving] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [toolsHovered, setToolsHovered] = useState(false);
  const [toolsFocused, setToolsFocused] = useState(false);
  const [modeMenuOpen, setModeMenuOpen] = useState(false);
  const [dragActive, setDragActive] = useState(false);
  // Why this session cannot take a screenshot; null while it can (or cannot tell).
  const [screenUnavailable, setScreenUnavailable] = useState<string | null>(null);

  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const dockRef = useRef<HTMLDivElement>(null);
  const toolRegionRef = useRef<HTMLDivElement>(null);
  const modeButtonRef = useRef<HTMLButtonElement>(null);
  const busy = useRef({ saving, capturing });
  busy.current = { saving, capturing };

  const focusBody = useCallback(() => bodyRef.current?.focus(), []);
  const spacesState = useQuickCaptureSpaces({ api, focusBody, setError });
  const {
    spaceTypes,
    selectedSpaceId,
    selectedSpace,
    activeSpaces,
    pinnedSpaceIds,
    groupedSpaces,
    spaceSwitcherOpen,
    setSpaceSwitcherOpen,
    persistCapturePreferences,
    handleSelectSpace,
  } = spacesState;

  const bodyLimit = useMemo(() => itemBodyLimitMessage(body), [body]);
  const canSave = (body.trim() !== "" || assets.length > 0) && bodyLimit === null && !saving && !capturing;
  const toolsOpen = toolsHovered || toolsFocused || modeMenuOpen || capturing;

  const addDraft = useCallback(
    (draft: CaptureAssetDraft) => setAssets((list) => [...list, buildPendingAttachment(draft, list, now())]),
    [now],
  );

  // Spaces and preferences, at start and on every show of the window.
  const { loadSpaces } = spacesState;
  const reload = useCallback(async () => {
    const preferences = await loadSpaces();
    if (preferences) setCaptureMode(usableCaptureMode(preferences.defaultMode));
  }, [loadSpaces]);

  useEffect(() => {
    let current = true;
    api
      .getCaptureSupport()
      .then((support) => {
        if (current) setScreenUnavailable(support.screenUnavailable);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [api]);

  useQuickCaptureFocus({
    domRuntime,
    bodyRef,
    formRef,
    toolRegionRef,
    earlyKeys,
    takeKeys,
    focusBody,
    onShown: reload,
    setBody,
    setToolsHovered,
  });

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
    setModeMenuOpen(false);
    setToolsHovered(false);
    setToolsFocused(false);
    return windowApi.hideQuickCapture();
  }, [windowApi]);

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    const spaceId = selectedSpace?.id ?? generalSpaceId;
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
      await persistCapturePreferences({ lastSpaceId: spaceId });
      await hide();
    } catch (failure) {
      setError(describeShown(failure));
      setSaving(false);
    }
  };

  const { attachCapture, attachFiles, prepareClipboardPaste, handlePaste, scheduleNativeClipboardPasteFallback } =
    useCaptureAttachments({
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
    });

  // A press outside the open dock closes it.
  useEffect(() => {
    if (!toolsOpen) return undefined;
    return domRuntime.listenDocumentPointerDown((event) => {
      if (domRuntime.isEventTargetInside(event, dockRef.current)) return;
      setToolsHovered(false);
      setToolsFocused(false);
      setModeMenuOpen(false);
    });
  }, [toolsOpen, domRuntime]);

  const handleFormKeyDownCapture = (event: KeyboardEvent<HTMLFormElement>) => {
    if (!spaceSwitcherOpen && !isEditableTarget(event.target)) {
      const picked = spaceForKey(event.nativeEvent, { isApplePlatform, pinnedSpaceIds, activeSpaces, selectedSpaceId });
      if (picked !== null) {
        if (picked.spaceId !== null) {
          event.preventDefault();
          event.stopPropagation();
          handleSelectSpace(picked.spaceId);
        }
        return;
      }
    }
    if ((event.key === "v" || event.key === "V") && (event.ctrlKey || event.metaKey) && !event.altKey) {
      scheduleNativeClipboardPasteFallback();
      return;
    }
    if (event.key === "Escape" && (modeMenuOpen || spaceSwitcherOpen)) {
      event.preventDefault();
      event.stopPropagation();
      setModeMenuOpen(false);
      setSpaceSwitcherOpen(false);
      modeButtonRef.current?.focus();
    }
  };

  const handleBodyKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposing(event)) return;
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void save();
    } else if (event.key === "Escape") {
      event.preventDefault();
      void hide().catch(() => undefined);
    }
  };

  const handleSubmit = (event: FormEvent) => {
    event.preventDefault();
    void save();
  };

  // A body over the limit says so where a refusal would show, before any send.
  const shownError = error ?? bodyLimit;
  const describedBy = shownError ? "quick-capture-error" : hint ? "quick-capture-status" : undefined;
  // The open Space switcher covers the form's error line, so the line shows inside it then.
  const errorLine = (
    <p className="quick-capture-error" id="quick-capture-error" role="alert">
      {shownError}
    </p>
  );
  const pillName = selectedSpace?.name ?? "General";
  const disabledTools = saving || capturing;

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
        onClose={() => void hide().catch(() => undefined)}
        windowApi={windowApi}
      />
      <form
        ref={formRef}
        className="quick-capture-panel"
        onSubmit={handleSubmit}
        onKeyDownCapture={handleFormKeyDownCapture}
        onPaste={(event) => void handlePaste(event)}
      >
        <label className="visually-hidden" htmlFor="quick-capture">
          Quick capture
        </label>
        <div className={spaceSwitcherOpen ? "quick-capture-space-row open" : "quick-capture-space-row"}>
          <button
            type="button"
            className="quick-capture-space-pill"
            aria-label={selectedSpace ? `Space: ${selectedSpace.name}` : "Space"}
            aria-expanded={spaceSwitcherOpen}
            onClick={() => setSpaceSwitcherOpen((open) => !open)}
          >
            <span className="quick-capture-space-name">{pillName}</span>
            <ChevronDown size={13} aria-hidden="true" />
          </button>
          {spaceSwitcherOpen ? (
            <QuickCaptureSpaceSwitcher
              groups={groupedSpaces}
              pinnedSpaceIds={pinnedSpaceIds}
              selectedSpaceId={selectedSpaceId}
              search={spacesState.spaceSearch}
              onSearchChange={spacesState.setSpaceSearch}
              onSelect={handleSelectSpace}
              spaceTypes={spaceTypes}
              newSpaceName={spacesState.newSpaceName}
              onNewSpaceNameChange={spacesState.setNewSpaceName}
              newSpaceTypeId={spacesState.newSpaceTypeId}
              onNewSpaceTypeChange={spacesState.setNewSpaceTypeId}
              newSpaceRef={spacesState.newSpaceRef}
              onCreate={() => void spacesState.requestCreateSpace()}
              error={shownError ? errorLine : null}
            />
          ) : null}
        </div>
        <div className="quick-capture-compose">
          <textarea
            ref={bodyRef}
            id="quick-capture"
            rows={4}
            value={body}
            aria-describedby={describedBy}
            onChange={(event) => {
              setBody(event.target.value);
              setHint(null);
            }}
            onKeyDown={handleBodyKeyDown}
          />
          <CaptureToolDock
            regionRef={toolRegionRef}
            dockRef={dockRef}
            modeButtonRef={modeButtonRef}
            open={toolsOpen}
            mode={captureMode}
            modes={sessionCaptureModes(screenUnavailable)}
            modeMenuOpen={modeMenuOpen}
            screenUnavailable={screenUnavailable}
            disabled={disabledTools}
            onHover={setToolsHovered}
            onFocusInside={setToolsFocused}
            onToggleModeMenu={() => setModeMenuOpen((open) => !open)}
            onChooseMode={(mode) => {
              setModeMenuOpen(false);
              setCaptureMode(mode);
              void persistCapturePreferences({ defaultMode: mode });
              modeButtonRef.current?.focus();
            }}
            onScreenshot={() => void attachCapture()}
            onPaste={() => void prepareClipboardPaste()}
            onFiles={() => void attachFiles()}
          />
        </div>
        {shownError && !spaceSwitcherOpen ? errorLine : null}
        {hint ? (
          <p className="quick-capture-hint" id="quick-capture-status" role="status">
            {hint}
          </p>
        ) : null}
        {assets.length > 0 ? (
          <PendingAttachmentStrip
            assets={assets}
            onPreview={setPreviewAsset}
            onRemove={(id) => setAssets((list) => list.filter((candidate) => candidate.id !== id))}
          />
        ) : null}
        <div className="quick-capture-actions">
          <button type="submit" className="primary-button" disabled={!canSave}>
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
