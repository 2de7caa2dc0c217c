import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, installFakeHost, type FakeHost } from "../../test/fakeHost";
import type { DraftStaging } from "../host";
import { api } from "./api";

const draftOf = (bytesBase64: string) =>
  ({ mode: "file", kind: "file", mimeType: "text/plain", originalFilename: "a.txt", bytesBase64 }) as CaptureAssetDraft;

// A host that stages drafts in pieces of four characters, recording each draft's text.
function stagingHost(failOn: string | null = null) {
  const host = installFakeHost("quick-capture");
  const texts = new Map<string, string[]>();
  const discarded: string[] = [];
  let next = 0;
  const staging: DraftStaging = {
    pieceChars: 4,
    referencePrefix: "staged:",
    stage: async (draft, piece) => {
      if (piece === failOn) throw "attachment exceeds 25 MiB limit";
      const id = draft === "" ? `d${(next += 1)}` : draft;
      if (!texts.has(id)) texts.set(id, []);
      texts.get(id)!.push(piece);
      return id;
    },
    discard: async (draft) => {
      discarded.push(draft);
      return null;
    },
  };
  Object.assign(host, { draftStaging: staging });
  return { host, texts, discarded };
}

describe("attachment drafts staged ahead of their capture", () => {
  let plain: FakeHost;
  beforeEach(() => {
    plain = installFakeHost();
  });

  it("sends each draft in pieces and the command only their references, then discards what is left", async () => {
    const { host, texts, discarded } = stagingHost();
    const drafts = [draftOf("aGVsbG8gd29ybGQ="), draftOf(""), draftOf("aGk=")];
    await api.captureItemWithAssets("b", null, "s", "desktop_hotkey", drafts);
    expect([...texts.entries()]).toEqual([
      ["d1", ["aGVs", "bG8g", "d29y", "bGQ="]],
      ["d2", [""]],
      ["d3", ["aGk="]],
    ]);
    const [args] = callsOf(host, "capture_item_with_assets");
    expect((args.assets as CaptureAssetDraft[]).map((a) => [a.originalFilename, a.bytesBase64])).toEqual([
      ["a.txt", "staged:d1"],
      ["a.txt", "staged:d2"],
      ["a.txt", "staged:d3"],
    ]);
    expect(discarded).toEqual(["d1", "d2", "d3"]);
    await api.attachAssetsToItem("i", [draftOf("aGk=")]);
    expect((callsOf(host, "attach_assets_to_item")[0].assets as CaptureAssetDraft[])[0].bytesBase64).toBe("staged:d4");
  });

  it("stops at a refused piece with the host's text, sends no command and discards the drafts staged", async () => {
    const { host, texts, discarded } = stagingHost("bG8=");
    const capture = api.captureItemWithAssets("b", null, "s", "src", [draftOf("aGk="), draftOf("aGVsbG8=")]);
    await expect(capture).rejects.toBe("attachment exceeds 25 MiB limit");
    expect(callsOf(host, "capture_item_with_assets")).toEqual([]);
    expect([...texts.keys()]).toEqual(["d1", "d2"]);
    expect(discarded).toEqual(["d1", "d2"]);
  });

  it("discards the staged drafts when the command fails too", async () => {
    const { host, discarded } = stagingHost();
    host.answer = () => Promise.reject("database is locked");
    await expect(api.captureItemWithAssets("b", null, "s", "src", [draftOf("aGk=")])).rejects.toBe(
      "database is locked",
    );
    expect(discarded).toEqual(["d1"]);
  });

  it("sends the drafts inside the command where the host stages none", async () => {
    const drafts = [draftOf("aGk=")];
    await api.captureItemWithAssets("b", null, "s", "src", drafts);
    expect(callsOf(plain, "capture_item_with_assets")[0].assets).toEqual(drafts);
  });
});
