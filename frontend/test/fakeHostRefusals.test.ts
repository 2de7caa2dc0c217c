// The stand-in host's refusals are read from the recorded steps; a fixture
// that no longer says what a name stands for fails when it is read.
import { describe, expect, it } from "vitest";
import { recordedRefusals, type RecordedStep } from "../e2e/fakeHost/refusals";

const refused = (refusal: string, error: string, extra: Partial<RecordedStep> = {}): RecordedStep => ({
  cmd: "create_space",
  refusal,
  error,
  kind: "invalid_data",
  ...extra,
});

describe("the recorded refusals", () => {
  it("refuse with the recorded text and kind, quoting the stand-in's own argument", () => {
    const refusal = recordedRefusals([
      refused("space_not_found", "space not found"),
      refused("unknown_view", "unknown queue id: later", { quoting: "later" }),
      refused("unknown_view", "unknown queue id: later", { quoting: "later", cmd: "list_items" }),
    ]);
    expect(refusal("space_not_found")).toMatchObject({ message: "space not found", kind: "invalid_data" });
    expect(refusal("unknown_view", "soon")).toMatchObject({ message: "unknown queue id: soon" });
  });

  it.each([
    ["an answered step", [{ cmd: "create_space", refusal: "x", answer: {} } as RecordedStep], /answered, not refused/],
    [
      "a quote the text lacks",
      [refused("x", "unknown queue id: later", { quoting: "soon" })],
      /no longer quotes "soon"/,
    ],
    [
      "two steps that differ",
      [refused("x", "space not found"), refused("x", "space not found", { kind: "not_found" })],
      /reads differently in two steps/,
    ],
  ])("fail to read %s", (_, steps, message) => {
    expect(() => recordedRefusals(steps)).toThrow(message);
  });

  it.each([
    ["a name no step records", "missing", undefined, /no recorded step names the refusal "missing"/],
    ["a quote the text has no room for", "plain", "later", /quotes nothing/],
    ["a missing quote", "quoting", undefined, /quotes an argument/],
  ])("fail on %s", (_, name, quoted, message) => {
    const refusal = recordedRefusals([
      refused("plain", "space not found"),
      refused("quoting", "unknown queue id: later", { quoting: "later" }),
    ]);
    expect(() => refusal(name, quoted)).toThrow(message);
  });
});
