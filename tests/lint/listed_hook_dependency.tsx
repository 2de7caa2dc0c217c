// The same effect with its dependency listed: ESLint must pass it.
import { useEffect, useState } from "react";

export function Counter({ step }: { step: number }) {
  const [count, setCount] = useState(0);
  useEffect(() => {
    setCount((value) => value + step);
  }, [step]);
  return <p>{count}</p>;
}
