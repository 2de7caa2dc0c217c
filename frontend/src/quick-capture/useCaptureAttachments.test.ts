import { act, renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import type { Api } from "../bridge/api";
import type { WindowApi } from "../app/windowApi";
import { useCaptureAttachments } from "./useCaptureAttachments";

const draft = (mode: CaptureMode) => ({ mode }) as CaptureAssetDraft;

const setup = (api: Partial<Api>) => {
  const windowApi = {
    hideQuickCapture: vi.fn(async () => null),
    showQuickCapture: vi.fn(async () => null),
  } as unknown as WindowApi;
  const input = {
    api: api as Api,
    windowApi,
    captureMode: "screen" as CaptureMode,
    busy: { current: { saving: false, capturing: false } },
    bodyRef: { current: null },
    addDraft: vi.fn(),
    setCapturing: vi.fn(),
    setError: vi.fn(),
    setHint: vi.fn(),
    setModeMenuOpen: vi.fn(),
    setToolsFocused: vi.fn(),
    setDragActive: vi.fn(),
    focusBody: vi.fn(),
  };
  const { result } = renderHook(() => useCaptureAttachments(input));
  return { result, input, windowApi };
};

const paste = (data: Partial<DataTransfer>) => {
  const event = { clipboardData: data, preventDefault: vi.fn() };
  return event as unknown as Parameters<ReturnType<typeof useCaptureAttachments>["handlePaste"]>[0];
};

it("a screenshot hides the window, captures in the chosen mode, shows it again; a failure says why", async () => {
  const prepareCaptureAsset = vi.fn().mockResolvedValueOnce(draft("screen")).mockRejectedValueOnce("no monitor found");
  const { result, input, windowApi } = setup({ prepareCaptureAsset });
  await act(() => result.current.attachCapture());
  expect(prepareCaptureAsset).toHaveBeenCalledWith("screen");
  expect(input.addDraft).toHaveBeenCalledWith(draft("screen"));
  expect([
    vi.mocked(windowApi.hideQuickCapture).mock.calls.length,
    vi.mocked(windowApi.showQuickCapture).mock.calls.length,
  ]).toEqual([1, 1]);
  await act(() => result.current.attachCapture());
  expect(input.setError).toHaveBeenLastCalledWith("no monitor found");
  expect(vi.mocked(windowApi.showQuickCapture).mock.calls.length).toBe(2);
  expect(input.focusBody).toHaveBeenCalledTimes(2);
});

it("pasted files attach by kind; a paste that names nothing asks the host for an image", async () => {
  const api = {
    prepareCaptureAssetFromPaste: vi.fn(async () => draft("paste")),
    prepareCaptureAssetFromFileBytes: vi.fn(async () => draft("file")),
    prepareCaptureAssetFromClipboardImage: vi.fn(async () => draft("paste")),
  };
  const { result, input } = setup(api);
  const files = [
    new File(["png"], "shot.png", { type: "image/png" }),
    new File(["hi"], "notes.txt", { type: "text/plain" }),
  ];
  const withFiles = paste({
    files: files as unknown as FileList,
    items: [] as unknown as DataTransferItemList,
    types: ["Files"],
  });
  await act(() => result.current.handlePaste(withFiles));
  expect(withFiles.preventDefault).toHaveBeenCalled();
  expect(api.prepareCaptureAssetFromPaste).toHaveBeenCalledWith(expect.any(String), "image/png", 1, 1);
  expect(api.prepareCaptureAssetFromFileBytes).toHaveBeenCalledWith(expect.any(String), "notes.txt");

  const empty = paste({
    files: [] as unknown as FileList,
    items: [] as unknown as DataTransferItemList,
    types: [],
    getData: () => "",
  });
  await act(() => result.current.handlePaste(empty));
  await vi.waitFor(() => expect(api.prepareCaptureAssetFromClipboardImage).toHaveBeenCalledTimes(1));
  expect(input.addDraft).toHaveBeenCalledTimes(3);
});
