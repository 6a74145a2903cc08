export function format_bytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return '';
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** A discount as it is said: the price factor 0.85 (or 85 out of 100) is "8.5 折", 0.9 is "9 折". Full price,
 *  a missing value or one that is no discount at all reads "", so the caller shows no discount. */
export function format_discount(discount: unknown): string {
  if (typeof discount !== 'number' || !Number.isFinite(discount) || discount <= 0) return '';
  const factor = discount > 1 ? discount / 100 : discount;
  const tenths = Math.round(factor * 100) / 10;
  return tenths > 0 && tenths < 10 ? `${tenths} 折` : '';
}
