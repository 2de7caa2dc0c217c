// Runs in the page: the list mounts only the rows in view, so scroll until the
// row of "Capture number {wanted}" is among them, steering by the numbers of
// the rows that are; then centre it. Answers whether it came into view.
// Self-contained, so both Playwright and a WebDriver script can send it.
export async function scrollToCapture({ wanted, total }) {
  const list = document.querySelector(".item-list");
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const numberOf = (row) => Number(/Capture number (\d+) /.exec(row.textContent ?? "")?.[1]);
  const rowHeight = () => list.scrollHeight / total;
  list.scrollTop = wanted * rowHeight();
  // A list of loaded pages grows as it is scrolled: enough steps to load it that far.
  for (let step = 0; step < 1000; step += 1) {
    await frame();
    const rows = [...list.querySelectorAll(".item-row")];
    const hit = rows.find((row) => numberOf(row) === wanted);
    if (hit) {
      hit.scrollIntoView({ block: "center" });
      await frame();
      await frame();
      return true;
    }
    const numbers = rows.map(numberOf).filter((value) => !Number.isNaN(value));
    list.scrollTop += (wanted - (numbers[Math.floor(numbers.length / 2)] ?? 0)) * rowHeight();
  }
  return false;
}
