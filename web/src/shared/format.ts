export function format_bytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return '';
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** A price factor as a discount: 0.85 is "8.5 折", 0.9 is "9 折"; a missing or non-positive factor is full price. */
export function format_discount(discount: number | null | undefined): string {
  const factor = typeof discount === 'number' && discount > 0 ? discount : 1;
  return `${Number((factor * 10).toFixed(1))} 折`;
}
