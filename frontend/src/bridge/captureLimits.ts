import {
  ATTACHMENT_SIZE_LIMIT,
  ATTACHMENT_SIZE_LIMIT_TEXT,
  CAPTURE_ATTACHMENTS_MAX_BYTES,
  CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
  CAPTURE_ATTACHMENTS_MAX_COUNT,
  CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
  ITEM_BODY_MAX_BYTES,
  ITEM_BODY_MAX_BYTES_TEXT,
} from "./limits.generated";
import { utf8ByteLength } from "../lib/itemBody";

// The host refuses these only after it has taken the whole message, which for
// a capture holds every attachment as Base64: the page refuses them first, in
// the host's order and with its texts, so nothing that cannot land is sent.

// The longest padded Base64 text of an attachment at the size limit.
const maxAttachmentBase64Length = Math.floor((ATTACHMENT_SIZE_LIMIT + 2) / 3) * 4;

// The byte count padded Base64 text of this length decodes to, as the host counts it.
function decodedLength(base64: string): number {
  let padding = 0;
  for (let index = base64.length - 1; index >= 0 && padding < 2 && base64[index] === "="; index -= 1) padding += 1;
  const whole = Math.floor(base64.length / 4) * 3;
  return whole - Math.min(whole, padding);
}

// Why the host would refuse these attachments, or null.
export function attachmentsRefusal(drafts: readonly CaptureAssetDraft[]): string | null {
  if (drafts.length > CAPTURE_ATTACHMENTS_MAX_COUNT) return CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT;
  let total = 0;
  for (const draft of drafts) {
    if (draft.bytesBase64.length > maxAttachmentBase64Length) return ATTACHMENT_SIZE_LIMIT_TEXT;
    total += decodedLength(draft.bytesBase64);
  }
  return total > CAPTURE_ATTACHMENTS_MAX_BYTES ? CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT : null;
}

// Why the host would refuse this body; the page trims at least what the host trims.
export function bodyRefusal(body: string): string | null {
  return utf8ByteLength(body.trim()) > ITEM_BODY_MAX_BYTES ? ITEM_BODY_MAX_BYTES_TEXT : null;
}

// A capture's attachments are checked before its body, as the host does.
export function captureRefusal(body: string, drafts: readonly CaptureAssetDraft[]): string | null {
  return attachmentsRefusal(drafts) ?? bodyRefusal(body);
}
