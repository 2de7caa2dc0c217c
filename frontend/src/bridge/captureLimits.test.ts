import { describe, expect, it } from "vitest";
import { attachmentsRefusal, bodyRefusal, captureRefusal } from "./captureLimits";
import {
  ATTACHMENT_SIZE_LIMIT_TEXT,
  CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
  CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
  ITEM_BODY_MAX_BYTES_TEXT,
} from "./limits.generated";

// 25 MiB is 26,214,400 bytes: 8,738,133 whole groups and one byte, so 34,952,536
// characters ending in "==". The same length without padding decodes to two bytes more.
const atLimit = "A".repeat(34_952_534) + "==";
const atLimitUnpadded = "A".repeat(34_952_536);
const overLimit = "A".repeat(34_952_540);

function drafts(...texts: string[]): CaptureAssetDraft[] {
  return texts.map((bytesBase64) => ({
    mode: "file",
    kind: "file",
    mimeType: "text/plain",
    originalFilename: "a.txt",
    bytesBase64,
    width: 0,
    height: 0,
  }));
}

describe("capture attachments the host refuses", () => {
  const cases: Array<[string, CaptureAssetDraft[], string | null]> = [
    ["twenty small ones", drafts(...Array<string>(20).fill("aGk=")), null],
    ["twenty-one small ones", drafts(...Array<string>(21).fill("aGk=")), CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT],
    [
      "twenty-one counted before any size",
      drafts(overLimit, ...Array<string>(20).fill("aGk=")),
      CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
    ],
    ["one of exactly 25 MiB", drafts(atLimit), null],
    ["one Base64 group over 25 MiB", drafts(overLimit), ATTACHMENT_SIZE_LIMIT_TEXT],
    ["four of exactly 25 MiB, 100 MiB together", drafts(atLimit, atLimit, atLimit, atLimit), null],
    [
      "four of 25 MiB and two bytes",
      drafts(atLimit, atLimit, atLimit, atLimit, "aGk="),
      CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
    ],
    [
      "four texts whose missing padding adds bytes",
      drafts(atLimitUnpadded, atLimit, atLimit, atLimit),
      CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
    ],
    [
      "an oversized one named before the total",
      drafts(atLimit, atLimit, atLimit, atLimit, overLimit),
      ATTACHMENT_SIZE_LIMIT_TEXT,
    ],
  ];
  it.each(cases)("%s", (_name, list, refusal) => {
    expect(attachmentsRefusal(list)).toBe(refusal);
  });
});

describe("capture bodies the host refuses", () => {
  const cases: Array<[string, string, string | null]> = [
    ["1 MiB of text", "a".repeat(1_048_576), null],
    ["1 MiB inside white space", ` \n${"a".repeat(1_048_576)}\t `, null],
    ["one byte more", "a".repeat(1_048_577), ITEM_BODY_MAX_BYTES_TEXT],
    ["two-byte characters past 1 MiB", "é".repeat(524_289), ITEM_BODY_MAX_BYTES_TEXT],
  ];
  it.each(cases)("%s", (_name, body, refusal) => {
    expect(bodyRefusal(body)).toBe(refusal);
  });

  it("come after the attachments, as on the host", () => {
    const longBody = "a".repeat(1_048_577);
    expect(captureRefusal(longBody, drafts(overLimit))).toBe(ATTACHMENT_SIZE_LIMIT_TEXT);
    expect(captureRefusal(longBody, drafts("aGk="))).toBe(ITEM_BODY_MAX_BYTES_TEXT);
    expect(captureRefusal("note", drafts(atLimit))).toBeNull();
  });
});
