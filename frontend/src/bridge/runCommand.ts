import { hostFrameworkName } from "../host";
import { describeError } from "./errors";
import { logRenderer } from "./rendererLog";

// Logs a rejection under the facade operation's name and passes it on
// unchanged; the log write is not awaited.
export function runCommand<T>(operation: string, call: () => Promise<T>): Promise<T> {
  let pending: Promise<T>;
  try {
    pending = call();
  } catch (error) {
    pending = Promise.reject(error);
  }
  return pending.catch((error: unknown) => {
    void logRenderer("error", `${hostFrameworkName} command failed: ${operation}`, {
      operation,
      error: describeError(error),
    });
    throw error;
  });
}
