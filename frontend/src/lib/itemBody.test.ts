import { describe, expect, it } from "vitest";
import { itemBodyLimitMessage, maxItemBodyBytes, utf8ByteLength } from "./itemBody";

describe("item body limit", () => {
  it("counts UTF-8 bytes as the encoder does", () => {
    for (const text of ["", "abc", "é", "€uro", "日本語", "🙂x", "a\ud800b", "\udc00", "\ud800"]) {
      expect(utf8ByteLength(text), JSON.stringify(text)).toBe(new TextEncoder().encode(text).length);
    }
  });

  it("says the limit only past it, counting the trimmed text", () => {
    expect(itemBodyLimitMessage("a".repeat(maxItemBodyBytes))).toBeNull();
    expect(itemBodyLimitMessage(`  ${"a".repeat(maxItemBodyBytes)}\n`)).toBeNull();
    expect(itemBodyLimitMessage("é".repeat(maxItemBodyBytes / 2) + "a")).toBe(
      "Text is 1,048,577 bytes: an item holds at most 1 MiB (1,048,576 bytes)",
    );
  });
});
