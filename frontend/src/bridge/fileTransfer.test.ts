import { describe, expect, it } from "vitest";
import { hasFileTransferType, parsePastedPaths, readClipboardPathText } from "./fileTransfer";

function transfer(data: Record<string, string>): DataTransfer {
  return {
    types: Object.keys(data),
    getData: (type: string) => data[type] ?? "",
  } as unknown as DataTransfer;
}

describe("parsePastedPaths", () => {
  it.each([
    ["file:///home/ann/My%20File.png", ["/home/ann/My File.png"]],
    ["# comment\r\nfile:///a/b.txt\r\n/c/d e.pdf\r\n", ["/a/b.txt", "/c/d e.pdf"]],
    ["  /x/y  \n\nrelative/path\nhttps://example.com/a", ["/x/y"]],
    ["file://%zz", []],
    ["copy\nfile:///one\nfile:///two", ["/one", "/two"]],
  ])("%j gives %j", (text, paths) => {
    expect(parsePastedPaths(text)).toEqual(paths);
  });
});

describe("file transfer detection", () => {
  it("recognises file-manager copies but not plain text", () => {
    expect(hasFileTransferType(transfer({ "x-special/gnome-copied-files": "copy\nfile:///a" }))).toBe(true);
    expect(hasFileTransferType(transfer({ "text/plain": "hello" }))).toBe(false);
    expect(hasFileTransferType(null)).toBe(false);
  });

  it("prefers the uri list over plain text, and reads failures as empty", () => {
    expect(readClipboardPathText(transfer({ "text/plain": "/p", "text/uri-list": "file:///u" }))).toBe("file:///u");
    expect(readClipboardPathText(transfer({ "text/plain": "/p" }))).toBe("/p");
    const failing = {
      types: ["Files"],
      getData: () => {
        throw new Error("denied");
      },
    } as unknown as DataTransfer;
    expect(readClipboardPathText(failing)).toBe("");
  });
});
