import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { FeedbackDialog } from "./FeedbackDialog";
import { useFeedback, type FeedbackInput } from "./useFeedback";

const timers = {
  setTimeout: (run: () => void, ms: number) => window.setTimeout(run, ms),
  clearTimeout: (id: number) => window.clearTimeout(id),
  setInterval: (run: () => void, ms: number) => window.setInterval(run, ms),
  clearInterval: (id: number) => window.clearInterval(id),
};

// The owner of the hook stands for the workbench: each of its renders is one
// that a key in the dialog would cost the whole window.
function Owner({ input, renders }: { input: FeedbackInput; renders: { count: number } }) {
  renders.count += 1;
  const feedback = useFeedback(input);
  return (
    <>
      <button type="button" onClick={feedback.feedbackPanelProps.onOpenFeedback}>
        Open
      </button>
      {feedback.feedbackOpen ? <FeedbackDialog {...feedback.feedbackDialogProps} /> : null}
    </>
  );
}

function setUp() {
  const submitFeedback = vi.fn(async () => ({ receiptId: "FB-1", message: "" }));
  const input: FeedbackInput = {
    api: { submitFeedback },
    appVersion: null,
    syncStatus: { accountEmail: "sailor@example.com" } as SyncStatus,
    updateStatus: "",
    setStatus: () => undefined,
    runtime: { localeName: "en-US", platformName: "linux", architectureName: "x86_64", timers },
  };
  const renders = { count: 0 };
  render(<Owner input={input} renders={renders} />);
  fireEvent.click(screen.getByRole("button", { name: "Open" }));
  return { submitFeedback, renders };
}

it("keys in the dialog render the dialog alone, and Submit sends every character typed", async () => {
  const { submitFeedback, renders } = setUp();
  const message = screen.getByLabelText("Feedback message");
  const contact = screen.getByPlaceholderText("Email or contact handle");
  expect(contact).toHaveValue("sailor@example.com");
  const before = renders.count;
  const text = "The crane view sticks after a resize, every time";
  for (let end = 1; end <= text.length; end += 1) fireEvent.change(message, { target: { value: text.slice(0, end) } });
  fireEvent.change(contact, { target: { value: "me@example.org" } });
  expect(renders.count).toBe(before);
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Submit feedback" }));
  });
  expect(submitFeedback).toHaveBeenCalledTimes(1);
  expect(submitFeedback.mock.calls[0]).toEqual([expect.objectContaining({ message: text, contact: "me@example.org" })]);
  expect(screen.queryByRole("dialog")).toBeNull();
});

it("Cancel keeps the typed message for the next opening, and Submit stays off without text", () => {
  setUp();
  const submit = () => screen.getByRole("button", { name: "Submit feedback" });
  expect(submit()).toBeDisabled();
  fireEvent.change(screen.getByLabelText("Feedback message"), { target: { value: "Half a thought" } });
  expect(submit()).toBeEnabled();
  fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
  expect(screen.queryByRole("dialog")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Open" }));
  expect(screen.getByLabelText("Feedback message")).toHaveValue("Half a thought");
  expect(screen.getByPlaceholderText("Email or contact handle")).toHaveValue("sailor@example.com");
});
