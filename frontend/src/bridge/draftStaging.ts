import { hostDraftStaging } from "../host";

// A capture's attachments go to the host ahead of the command, each draft's
// text in pieces that the host decodes into a file as they come, one piece
// in flight at a time; the command then names the staged drafts instead of
// carrying them, so no message holds a whole attachment. The host removes a
// draft its command takes; the rest are discarded here once the call settles.
export async function withStagedDrafts<T>(
  drafts: readonly CaptureAssetDraft[],
  call: (drafts: CaptureAssetDraft[]) => Promise<T>,
): Promise<T> {
  const staging = hostDraftStaging();
  if (staging === null || drafts.length === 0) return call([...drafts]);
  const ids: string[] = [];
  try {
    const staged: CaptureAssetDraft[] = [];
    for (const draft of drafts) {
      const text = draft.bytesBase64;
      let id = "";
      let at = 0;
      do {
        id = await staging.stage(id, text.slice(at, at + staging.pieceChars));
        if (at === 0) ids.push(id);
        at += staging.pieceChars;
      } while (at < text.length);
      staged.push({ ...draft, bytesBase64: staging.referencePrefix + id });
    }
    return await call(staged);
  } finally {
    for (const id of ids) void staging.discard(id).catch(() => undefined);
  }
}
