// The page's texts are English, so counts group their digits the English way
// whatever the system locale: 10,000 rather than 10000.
const grouping = new Intl.NumberFormat("en-US");

export function groupDigits(value: number): string {
  return grouping.format(value);
}
