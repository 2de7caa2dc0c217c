import { useRef } from "react";

// A ref that always holds the value of the latest render, for callbacks that
// must not renew subscriptions when the values they read change.
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
