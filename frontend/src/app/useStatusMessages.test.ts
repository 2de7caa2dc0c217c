import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import type { StatusMessage } from "./messages";
import { useStatusMessages } from "./useStatusMessages";

// Every render's status and failure, so a test sees what each render showed.
function renderStatus() {
  const renders: Array<[string, string | null]> = [];
  const hook = renderHook(
    ({ view }) => {
      const messages = useStatusMessages(view);
      renders.push([messages.status, messages.failure]);
      return messages;
    },
    { initialProps: { view: "inbox" } },
  );
  return { ...hook, renders };
}

it("clears a message in the render that shows another view, with no render after it", () => {
  const { result, rerender, renders } = renderStatus();
  const cases: Array<[StatusMessage, string]> = [
    ["Starred capture", "questions"],
    [{ kind: "failure", text: "Could not star: disk full" }, "starred"],
  ];
  for (const [message, view] of cases) {
    act(() => result.current.setStatus(message));
    expect(result.current.status !== "" || result.current.failure !== null).toBe(true);
    renders.length = 0;
    rerender({ view });
    expect(renders).toEqual([["", null]]);
    // It stays cleared, also back in the view it was shown in.
    rerender({ view: "inbox" });
    expect([result.current.status, result.current.failure]).toEqual(["", null]);
  }
});

it("keeps a message that comes with the move, and shows the next one in the same view", () => {
  const { result, rerender, renders } = renderStatus();
  act(() => result.current.setStatus("Deleted capture"));
  renders.length = 0;
  // A Space shortcut changes the view and names the Space in one update.
  act(() => {
    result.current.setStatus("Space: Work");
    rerender({ view: "inbox|space_work" });
  });
  expect(renders.at(-1)).toEqual(["Space: Work", null]);
  rerender({ view: "inbox|space_work" });
  expect(result.current.status).toBe("Space: Work");
  rerender({ view: "questions|space_work" });
  expect(result.current.status).toBe("");
  act(() => result.current.setStatus("Restored capture"));
  expect(result.current.status).toBe("Restored capture");
});
