import { expect, it } from "vitest";
import { decidePaste, type PasteDecision } from "./pasteFiles";

const clipboard = (items: Record<string, string>, files: File[] = [], types = Object.keys(items)) =>
  ({
    files,
    types: [...(files.length > 0 ? ["Files"] : []), ...types],
    getData: (type: string) => items[type] ?? "",
  }) as unknown as DataTransfer;
// UTF-8 bytes, one character each, as a bare text/plain reaches the page.
const asLatin1 = (text: string) => String.fromCharCode(...new TextEncoder().encode(text));

it("decides a paste once: files, paths, files announced without data, text as it was meant, or the surface's own", () => {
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
    // xclip's own target: the page gets the text under no type at all.
    ["text offered only as UTF8_STRING", clipboard({ "text/plain": "会议 notes" }, [], []), { kind: "other" }],
    ["UTF-8 read as Latin-1", clipboard({ "text/plain": asLatin1("会议 café") }), { kind: "text", text: "会议 café" }],
    ["Latin-1 text that is not UTF-8", clipboard({ "text/plain": "café" }), { kind: "other" }],
    ["text beyond Latin-1 stands", clipboard({ "text/plain": "Ã© 会" }), { kind: "other" }],
    ["ASCII stands", clipboard({ "text/plain": "plain words" }), { kind: "other" }],
  ];
  for (const [name, data, decision] of cases) expect(decidePaste(data), name).toEqual(decision);
});
