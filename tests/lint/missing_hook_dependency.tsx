// The effect reads `step` but does not list it: ESLint's hook rules must reject this.
import { useEffect, useState } from "react";

export function Counter({ step }: { step: number }) {
  const [count, setCount] = useState(0);
  useEffect(() => {
    setCount((value) => value + step);
  }, []);
  return <p>{count}</p>;
}
