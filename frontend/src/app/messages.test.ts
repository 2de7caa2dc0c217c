import { describe, expect, it } from "vitest";
import { groupDigits } from "../lib/numbers";
import type { FailureKind } from "../bridge/errors";
import { failureText, innermostCause, type FailureSubject } from "./messages";

// A command's rejection as the host bridge makes it: its text and its kind.
const failed = (kind: FailureKind, text: string) => Object.assign(new Error(text), { kind });

describe("failure texts: plain words first, the cause after", () => {
  it.each<[string, string, unknown, FailureSubject | undefined, string]>([
    [
      "a full disk",
      "Could not delete the capture",
      failed("disk_full", "commit item delete: database or disk is full"),
      undefined,
      "Could not delete the capture: the disk is full",
    ],
    [
      "a read-only store",
      "Could not save the capture",
      failed("read_only", "insert captured item: attempt to write a readonly database"),
      undefined,
      "Quenvale cannot write to its data folder: it is read-only",
    ],
    [
      "a missing attachment file, its path left to the log",
      "Could not open meeting-notes.txt",
      failed(
        "not_found",
        'open attachment: Error when getting information for file "/home/u/.local/share/quenvale/assets/items/item_1/asset_1.txt": No such file or directory',
      ),
      "attachment",
      "Could not open meeting-notes.txt: the file is missing from the data folder",
    ],
    [
      "a file that is no ZIP",
      "Could not read the backup",
      failed("not_a_zip_archive", "open backup zip: not a zip archive: the file is too short"),
      "backup",
      "This file is not a Quenvale backup: it is not a ZIP archive",
    ],
    [
      "a ZIP without the backup's entries",
      "Could not read the backup",
      failed("entry_missing", "backup archive missing required entry: checksums.sha256"),
      "backup",
      "This file is not a Quenvale backup: it has no checksums.sha256",
    ],
    [
      "a backup of another format",
      "Could not read the backup",
      failed("format_unsupported", "backup archive has unsupported format: other-backup"),
      "backup",
      "This file is not a Quenvale backup: its format is other-backup",
    ],
    [
      "a backup from a newer version",
      "Could not import the backup",
      failed("upgrade_required", "backup archive format version 9 requires a newer Quenvale client"),
      "backup",
      "This backup was made by a newer Quenvale: update Quenvale to import it",
    ],
    [
      "a newer version's data that is no backup",
      "Could not move the capture",
      failed("upgrade_required", "apply remote item: payload version 9 requires a newer Quenvale client"),
      undefined,
      "Could not move the capture: payload version 9 requires a newer Quenvale client",
    ],
    [
      "an os error code",
      "Could not read the backup",
      failed("not_found", "open backup archive /tmp/x.zip: No such file or directory (os error 2)"),
      "backup",
      "Could not read the backup: the file is missing",
    ],
    [
      "a damaged data file",
      "Could not star the capture",
      failed("damaged", "update item starred: database disk image is malformed"),
      undefined,
      "Could not star the capture: the data file is damaged",
    ],
    [
      "a kind without words of its own keeps its innermost cause",
      "Could not move the capture",
      failed("other", "update item space: space is archived"),
      undefined,
      "Could not move the capture: space is archived",
    ],
    ["a rejection without text", "Could not star the capture", undefined, undefined, "Could not star the capture"],
    [
      "a denied permission",
      "Could not export the backup",
      failed("permission_denied", "write backup: Permission denied (os error 13)"),
      "backup",
      "Could not export the backup: permission was denied",
    ],
  ])("%s", (_name, action, error, subject, expected) => {
    const text = failureText(action, error, subject);
    expect(text).toBe(expected);
    expect(text).not.toMatch(/os error/);
  });

  // The kind decides, never the words: a cause that reads like a known kind
  // without being one keeps its text, and a kind whose text never names it is
  // still worded.
  it.each<[string, unknown, string]>([
    [
      "words of a full disk, another kind",
      failed("other", "commit: database or disk is full"),
      "Could not save: database or disk is full",
    ],
    [
      "words of a missing file as a bare text",
      "open: No such file or directory",
      "Could not save: No such file or directory",
    ],
    [
      "words of a read-only store in an Error without kind",
      new Error("insert: attempt to write a readonly database"),
      "Could not save: attempt to write a readonly database",
    ],
    ["a full disk in other words", failed("disk_full", "commit item delete"), "Could not save: the disk is full"],
    [
      "a damaged file in other words",
      failed("damaged", "list items: page 7 does not hold together"),
      "Could not save: the data file is damaged",
    ],
  ])("%s", (_name, error, expected) => {
    expect(failureText("Could not save", error)).toBe(expected);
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
