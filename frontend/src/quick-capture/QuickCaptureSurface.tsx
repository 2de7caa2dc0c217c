import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Camera, Check, ChevronDown, Clipboard, Paperclip } from "lucide-react";
import type { Api } from "../bridge/api";
import { itemBodyLimitMessage } from "../lib/itemBody";
import { runtime, type RuntimeStorage } from "../bridge/runtime";
import { WindowChrome } from "../app/WindowChrome";
import type { WindowApi } from "../app/windowApi";
import { generalSpaceId } from "../spaces/spaceHelpers";
import { isEditableTarget, neighbourKeyStep, neighbourSpace, slotKeyIndex } from "../spaces/shortcutKeys";
import { ImagePreview } from "../workbench/attachmentViews";
import { isComposing } from "../workbench/useCurrentItemEditing";
import { CaptureModeMenu } from "./CaptureModeMenu";
import { takeKeysWhenFocused, typesCharacter, type EarlyKeys } from "./earlyKeys";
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

export interface DomRuntime {
  activeElement: () => Element | null;
  isDocumentRoot: (element: Element | null) => boolean;
  isEventTargetInside: (event: Event, element: Element | null) => boolean;
  listenDocumentKeyDown: (handler: (event: globalThis.KeyboardEvent) => void) => () => void;
  listenDocumentPointerDown: (handler: (event: PointerEvent) => void) => () => void;
  listenWindowFocus: (handler: () => void) => () => void;
  requestFrame: (callback: () => void) => void;
}

export const browserDomRuntime: DomRuntime = {
  activeElement: () => document.activeElement,
  isDocumentRoot: (element) => element === null || element === document.body || element === document.documentElement,
  isEventTargetInside: (event, element) =>
    element !== null && event.target instanceof Node && element.contains(event.target),
  listenDocumentKeyDown: (handler) => {
    document.addEventListener("keydown", handler, { capture: true });
    return () => document.removeEventListener("keydown", handler, { capture: true });
  },
  listenDocumentPointerDown: (handler) => {
    document.addEventListener("pointerdown", handler);
    return () => document.removeEventListener("pointerdown", handler);
  },
  listenWindowFocus: (handler) => {
    window.addEventListener("focus", handler);
    return () => window.removeEventListener("focus", handler);
  },
  requestFrame: (callback) => void window.requestAnimationFrame(() => callback()),
};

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

// The text typed and not yet saved or dismissed outlives the page: closing the
// main window without a tray ends the program, and the next start shows it again.
export const quickCaptureDraftKey = "quenvale.quickCapture.draft";

function readDraft(storage: RuntimeStorage): string {
  try {
    return storage.getItem(quickCaptureDraftKey) ?? "";
  } catch {
    return "";
  }
}

function keepDraft(storage: RuntimeStorage, body: string) {
  try {
    if (body === "") {
      storage.removeItem(quickCaptureDraftKey);
    } else {
      storage.setItem(quickCaptureDraftKey, body);
    }
  } catch {
    // A full or unavailable storage keeps no draft; the text stays in the field.
  }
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
  const [earlySubmit, setEarlySubmit] = useState(false);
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

  // The held keys go into the text box in the same task that focuses it, so
  // the next key lands after them. Its DOM value is set at once: a key typed
  // before React renders again reads it through onChange.
  useEffect(() => {
    const field = bodyRef.current;
    if (!earlyKeys || !field) return;
    const { value, submit } = earlyKeys.take(field.value);
    if (value !== field.value) {
      field.value = value;
      setBody(value);
    }
    field.focus();
    field.setSelectionRange(value.length, value.length);
    if (submit) setEarlySubmit(true);
  }, [earlyKeys]);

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

  // An Enter held with them saves once the text is rendered.
  useEffect(() => {
    if (!earlySubmit) return;
    setEarlySubmit(false);
    formRef.current?.requestSubmit();
  }, [earlySubmit]);

  useEffect(() => {
    // The text box takes the focus at once, without waiting for a frame: a
    // page just shown may not paint for a while, and keys typed meanwhile would
    // go to the page body.
    const focusBodyIfUnfocused = () => {
      if (domRuntime.isDocumentRoot(domRuntime.activeElement())) focusBody();
    };
    const onShown = () => {
      void reload();
      focusBodyIfUnfocused();
      takeKeys();
      domRuntime.requestFrame(() => {
        focusBodyIfUnfocused();
        setToolsHovered(toolRegionRef.current?.matches(":hover") ?? false);
      });
    };
    onShown();
    const stopFocus = domRuntime.listenWindowFocus(onShown);
    // A character typed while nothing has the focus (the window appeared before
    // its focus event) moves the focus first, so it lands in the text box.
    const stopKeys = domRuntime.listenDocumentKeyDown((event) => {
      if (typesCharacter(event)) focusBodyIfUnfocused();
    });
    return () => {
      stopFocus();
      stopKeys();
    };
  }, [reload, domRuntime, focusBody, takeKeys]);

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
    const native = event.nativeEvent;
    const fromField = isEditableTarget(event.target);
    if (!spaceSwitcherOpen && !fromField) {
      const slot = slotKeyIndex(native, isApplePlatform);
      if (slot !== null) {
        const id = pinnedSpaceIds[slot];
        const space = activeSpaces.find((entry) => entry.id === id);
        if (space) {
          event.preventDefault();
          event.stopPropagation();
          handleSelectSpace(space.id);
        }
        return;
      }
      const step = neighbourKeyStep(native, isApplePlatform);
      if (step !== null) {
        const space = neighbourSpace(activeSpaces, selectedSpaceId, step);
        if (space) {
          event.preventDefault();
          event.stopPropagation();
          handleSelectSpace(space.id);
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
          <div
            ref={toolRegionRef}
            className="quick-capture-tool-region"
            onPointerEnter={() => setToolsHovered(true)}
            onPointerMove={() => setToolsHovered(true)}
            onPointerLeave={() => setToolsHovered(false)}
          >
            <div
              ref={dockRef}
              className={toolsOpen ? "quick-capture-tool-dock open" : "quick-capture-tool-dock"}
              role="group"
              aria-label="Capture tools"
              onFocus={() => setToolsFocused(true)}
              onBlur={(event) => {
                if (!dockRef.current?.contains(event.relatedTarget)) setToolsFocused(false);
              }}
            >
              <CaptureModeMenu
                mode={captureMode}
                modes={sessionCaptureModes(screenUnavailable)}
                open={modeMenuOpen}
                buttonRef={modeButtonRef}
                onToggle={() => setModeMenuOpen((open) => !open)}
                onChoose={(mode) => {
                  setModeMenuOpen(false);
                  setCaptureMode(mode);
                  void persistCapturePreferences({ defaultMode: mode });
                  modeButtonRef.current?.focus();
                }}
              />
              <button
                type="button"
                className="icon-button"
                aria-label="Attach screenshot"
                title={screenUnavailable ?? "Attach screenshot"}
                disabled={disabledTools || screenUnavailable !== null}
                onClick={() => void attachCapture()}
              >
                <Camera size={15} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label="Attach pasted image"
                title="Attach pasted image"
                disabled={disabledTools}
                onClick={() => void prepareClipboardPaste()}
              >
                <Clipboard size={15} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label="Attach file"
                title="Attach file"
                disabled={disabledTools}
                onClick={() => void attachFiles()}
              >
                <Paperclip size={15} aria-hidden="true" />
              </button>
            </div>
          </div>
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
