import { describe, expect, it } from "vitest";
import { groupDigits } from "../lib/numbers";
import { failureText, innermostCause, type FailureSubject } from "./messages";

describe("failure texts: plain words first, the cause after", () => {
  it.each<[string, string, unknown, FailureSubject | undefined, string]>([
    [
      "a full disk",
      "Could not delete the capture",
      "commit item delete: database or disk is full",
      undefined,
      "Could not delete the capture: the disk is full",
    ],
    [
      "a read-only store",
      "Could not save the capture",
      "insert captured item: attempt to write a readonly database",
      undefined,
      "Quenvale cannot write to its data folder: it is read-only",
    ],
    [
      "a missing attachment file, its path left to the log",
      "Could not open meeting-notes.txt",
      'open attachment: Error when getting information for file "/home/u/.local/share/quenvale/assets/items/item_1/asset_1.txt": No such file or directory',
      "attachment",
      "Could not open meeting-notes.txt: the file is missing from the data folder",
    ],
    [
      "a file that is no ZIP",
      "Could not read the backup",
      "open backup zip: not a zip archive: the file is too short",
      "backup",
      "This file is not a Quenvale backup: it is not a ZIP archive",
    ],
    [
      "a ZIP without the backup's entries",
      "Could not read the backup",
      "backup archive missing required entry: checksums.sha256",
      "backup",
      "This file is not a Quenvale backup: it has no checksums.sha256",
    ],
    [
      "an os error code",
      "Could not read the backup",
      "open backup archive /tmp/x.zip: No such file or directory (os error 2)",
      "backup",
      "Could not read the backup: the file is missing",
    ],
    [
      "an unknown kind keeps its innermost cause",
      "Could not move the capture",
      "update item space: space is archived",
      undefined,
      "Could not move the capture: space is archived",
    ],
    ["a rejection without text", "Could not star the capture", undefined, undefined, "Could not star the capture"],
    [
      "an Error object",
      "Could not export the backup",
      new Error("write backup: Permission denied (os error 13)"),
      "backup",
      "Could not export the backup: permission was denied",
    ],
  ])("%s", (_name, action, error, subject, expected) => {
    const text = failureText(action, error, subject);
    expect(text).toBe(expected);
    expect(text).not.toMatch(/os error/);
  });

  it("does not split at a colon inside a quoted path", () => {
    expect(innermostCause('read "C:/notes: draft.txt"')).toBe('read "C:/notes: draft.txt"');
  });
});

describe("digit grouping", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [10000, "10,000"],
    [1049999, "1,049,999"],
  ])("%d as %s", (value, expected) => expect(groupDigits(value)).toBe(expected));
});
