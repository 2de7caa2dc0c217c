// The browser suite's stand-in host answers the scripted session of
// tests/data/commands/host_answers.json as the program does: the native suite
// records the program's answers there (tests/command_handlers/host_answers_test.cpp)
// and fails while they are stale, and this test holds the stand-in to them:
// each answer, and each refusal's text and kind.
import recorded from "../../tests/data/commands/host_answers.json";
import { createFakeHost } from "../e2e/fakeHost";
import { failureKindOf } from "../src/bridge/errors";

interface Step {
  cmd: string;
  args: Record<string, unknown>;
  refusal?: string;
  quoting?: string;
  answer?: unknown;
  error?: string;
  kind?: string;
}

// Generated ids become "@item1", "@space1", ... in order of first appearance,
// and times "<time>", as the native side records them.
function transcriptNames() {
  const names = new Map<string, string>();
  const counts = new Map<string, number>();
  const normalise = (text: string) =>
    text
      .replace(/(item|space_type|space|asset)_[0-9a-f]{32}/g, (raw, kind: string) => {
        let name = names.get(raw);
        if (name === undefined) {
          counts.set(kind, (counts.get(kind) ?? 0) + 1);
          name = `@${kind}${counts.get(kind)}`;
          names.set(raw, name);
        }
        return name;
      })
      .replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})/g, "<time>");
  const expand = (text: string) => {
    let out = text;
    for (const [raw, name] of names) out = out.split(`"${name}"`).join(`"${raw}"`);
    return out;
  };
  return { normalise, expand };
}

// The request's arguments as sent: ids for their placeholders, and "@next"
// for the previous answer's page cursor.
function expandArgs(expand: (text: string) => string, args: Record<string, unknown>, previous: unknown) {
  const expanded = JSON.parse(expand(JSON.stringify(args))) as Record<string, unknown>;
  for (const [key, value] of Object.entries(expanded)) {
    if (value === "@next") expanded[key] = (previous as { next?: unknown } | null)?.next ?? null;
  }
  return expanded;
}

it("answers the scripted session as the program does", async () => {
  const host = createFakeHost();
  const { normalise, expand } = transcriptNames();
  const steps = recorded.steps as Step[];
  expect(steps.length).toBeGreaterThan(0);
  let previous: unknown = null;
  const answered: Step[] = [];
  for (const step of steps) {
    // The step's names for its refusal are the script's, as the request is.
    const { cmd, args, refusal, quoting } = step;
    const done: Step = { cmd, args, ...(refusal === undefined ? {} : { refusal }), ...(quoting ? { quoting } : {}) };
    try {
      previous = await host.invoke(step.cmd, expandArgs(expand, step.args, previous));
      done.answer = JSON.parse(normalise(JSON.stringify(previous ?? null)));
    } catch (error) {
      previous = null;
      // Rejected as the host bridge rejects: an Error with the text and its kind.
      done.error = normalise(error instanceof Error ? error.message : `not an Error: ${String(error)}`);
      done.kind = failureKindOf(error) ?? "(none)";
    }
    answered.push(done);
  }
  // Step by step, so a difference names its request.
  answered.forEach((done, index) => expect({ step: index + 1, ...done }).toEqual({ step: index + 1, ...steps[index] }));
});
