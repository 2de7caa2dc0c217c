// The program's refusals as the native suite recorded them, in
// tests/data/commands/host_answers.json: a refused step there names its
// refusal, and the stand-in host refuses with that step's text and kind, so a
// text changed in the program reaches the browser suite once it is recorded
// again. A step's "quoting" is the argument its text quotes; the stand-in
// quotes its own there.
import recorded from "../../../tests/data/commands/host_answers.json";
import type { FailureKind } from "../../src/bridge/errors";

export interface RecordedStep {
  cmd: string;
  refusal?: string;
  quoting?: string;
  error?: string;
  kind?: string;
}

interface Refusal {
  before: string;
  after: string | null;
  kind: FailureKind;
}

function readRefusals(steps: ReadonlyArray<RecordedStep>) {
  const found = new Map<string, Refusal>();
  for (const step of steps) {
    const name = step.refusal;
    if (name === undefined) continue;
    if (step.error === undefined || step.kind === undefined)
      throw new Error(`the recorded ${step.cmd} named refusal "${name}" was answered, not refused`);
    let refusal: Refusal = { before: step.error, after: null, kind: step.kind as FailureKind };
    if (step.quoting !== undefined) {
      const at = step.error.indexOf(step.quoting);
      if (at < 0) throw new Error(`the recorded refusal "${name}" no longer quotes "${step.quoting}": ${step.error}`);
      refusal = { ...refusal, before: step.error.slice(0, at), after: step.error.slice(at + step.quoting.length) };
    }
    const earlier = found.get(name);
    if (earlier && JSON.stringify(earlier) !== JSON.stringify(refusal))
      throw new Error(`the recorded refusal "${name}" reads differently in two steps; name each apart`);
    found.set(name, refusal);
  }
  return found;
}

// The failure a command rejects with, by the name its recorded step gives it,
// as the host bridge rejects: an Error with the text and the kind.
export function recordedRefusals(steps: ReadonlyArray<RecordedStep>) {
  const refusals = readRefusals(steps);
  return (name: string, quoted?: string): Error & { kind: FailureKind } => {
    const found = refusals.get(name);
    if (!found)
      throw new Error(`no recorded step names the refusal "${name}": add one to tests/data/commands/host_answers.json`);
    if ((found.after === null) !== (quoted === undefined))
      throw new Error(
        `the recorded refusal "${name}" ${found.after === null ? "quotes nothing" : "quotes an argument"}`,
      );
    const text = found.after === null ? found.before : `${found.before}${quoted}${found.after}`;
    return Object.assign(new Error(text), { kind: found.kind });
  };
}

export const refusal = recordedRefusals(recorded.steps);
