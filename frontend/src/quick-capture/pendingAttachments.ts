export interface PendingAttachment {
  id: string;
  draft: CaptureAssetDraft;
  kind: "image" | "file";
  filename: string;
  sizeBytes: number;
  previewUrl: string | null;
}

// Ids stay unique even when two drafts arrive in the same millisecond after a
// removal, so removing one never drops the other.
export function pendingAttachmentId(now: number, pending: readonly PendingAttachment[]): string {
  const base = `asset-${now}-${pending.length}`;
  const taken = new Set(pending.map((entry) => entry.id));
  if (!taken.has(base)) return base;
  let suffix = 1;
  while (taken.has(`${base}-${suffix}`)) suffix += 1;
  return `${base}-${suffix}`;
}

export function buildPendingAttachment(
  draft: CaptureAssetDraft,
  pending: readonly PendingAttachment[],
  now: number,
): PendingAttachment {
  const kind = draft.kind === "image" ? "image" : "file";
  const bytes = draft.bytesBase64 ?? "";
  return {
    id: pendingAttachmentId(now, pending),
    draft,
    kind,
    filename: draft.originalFilename || `capture-${pending.length + 1}`,
    sizeBytes: bytes.length === 0 ? 0 : Math.ceil((bytes.length * 3) / 4),
    previewUrl: kind === "image" && bytes !== "" ? `data:${draft.mimeType};base64,${bytes}` : null,
  };
}

// The native capture builds only whole-screen capture: Area and Window stay
// in the menu, disabled with their reason, so a stored choice of either
// captures the screen instead of failing every screenshot.
export interface CaptureModeEntry {
  mode: CaptureMode;
  label: string;
  unavailable: string | null;
}

export const captureModes: ReadonlyArray<CaptureModeEntry> = [
  { mode: "screen", label: "Screen", unavailable: null },
  { mode: "area", label: "Area", unavailable: "Choosing an area is not available yet" },
  { mode: "window", label: "Window", unavailable: "Choosing a window is not available yet" },
];

// The modes with Screen disabled too when this session cannot take a
// screenshot (`screenUnavailable` says why).
export function sessionCaptureModes(screenUnavailable: string | null): ReadonlyArray<CaptureModeEntry> {
  if (screenUnavailable === null) return captureModes;
  return captureModes.map((entry) => (entry.mode === "screen" ? { ...entry, unavailable: screenUnavailable } : entry));
}

export const defaultCaptureMode: CaptureMode = "screen";

// The mode a screenshot uses for a stored preference: one that works.
export function usableCaptureMode(mode: CaptureMode | null | undefined): CaptureMode {
  const entry = captureModes.find((candidate) => candidate.mode === mode);
  return entry && entry.unavailable === null ? entry.mode : defaultCaptureMode;
}

export function captureModeLabel(mode: CaptureMode): string {
  return captureModes.find((entry) => entry.mode === mode)?.label ?? "Screen";
}

// Natural size through an image element, 1 x 1 when it cannot be told in time.
export function measureImage(file: Blob, timeoutMs = 1000): Promise<{ width: number; height: number }> {
  const fallback = { width: 1, height: 1 };
  if (typeof URL === "undefined" || typeof URL.createObjectURL !== "function") return Promise.resolve(fallback);
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    let settled = false;
    const finish = (size: { width: number; height: number }) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      URL.revokeObjectURL(url);
      resolve(size);
    };
    const timer = setTimeout(() => finish(fallback), timeoutMs);
    image.onload = () => finish({ width: image.naturalWidth || 1, height: image.naturalHeight || 1 });
    image.onerror = () => finish(fallback);
    image.src = url;
  });
}
