import { expect, it } from "vitest";
import { decidePaste, type PasteDecision } from "./pasteFiles";

const clipboard = (items: Record<string, string>, files: File[] = []) =>
  ({
    files,
    types: [...(files.length > 0 ? ["Files"] : []), ...Object.keys(items)],
    getData: (type: string) => items[type] ?? "",
  }) as unknown as DataTransfer;

it("decides a paste once: files, paths, files announced without data, or the surface's own", () => {
  const file = new File(["x"], "a.txt");
  const cases: Array<[string, DataTransfer, PasteDecision]> = [
    ["files win over text", clipboard({ "text/plain": "hello" }, [file]), { kind: "files", files: [file] }],
    [
      "a file manager's list",
      clipboard({ "text/uri-list": "# copied\nfile:///home/ann/My%20Notes.md" }),
      { kind: "paths", paths: ["/home/ann/My Notes.md"] },
    ],
    [
      "GNOME's form without a path",
      clipboard({ "x-special/gnome-copied-files": "", "text/plain": "notes" }),
      { kind: "copied-files", text: "notes", announced: true },
    ],
    ["nothing named at all", clipboard({}), { kind: "copied-files", text: "", announced: false }],
    ["plain text that looks like a path", clipboard({ "text/plain": "/looks/like/a/path" }), { kind: "other" }],
    ["an image item", clipboard({ "image/png": "" }), { kind: "other" }],
  ];
  for (const [name, data, decision] of cases) expect(decidePaste(data), name).toEqual(decision);
});
