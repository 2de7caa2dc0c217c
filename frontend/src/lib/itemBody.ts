import { ITEM_BODY_MAX_BYTES } from "../bridge/limits.generated";
import { groupDigits } from "./numbers";

// The longest item body the store takes, counted in UTF-8 bytes of the
// trimmed text. The page says so before sending instead of after a refusal.
export const maxItemBodyBytes = ITEM_BODY_MAX_BYTES;

// UTF-8 length without encoding a copy; a lone surrogate counts as the
// three bytes of the replacement character it is sent as.
export function utf8ByteLength(text: string): number {
  let bytes = 0;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        index += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

// The line shown while a body is over the limit, else null.
export function itemBodyLimitMessage(body: string): string | null {
  const bytes = utf8ByteLength(body.trim());
  if (bytes <= maxItemBodyBytes) return null;
  return `Text is ${groupDigits(bytes)} bytes: an item holds at most 1 MiB (${groupDigits(maxItemBodyBytes)} bytes)`;
}
