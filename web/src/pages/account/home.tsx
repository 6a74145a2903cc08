// Pieces shared by the work home and the managed home: the service prices.
import { isRecord, text } from './labels';

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function priceText(service: Record<string, unknown>): string {
  if (service.kind === 'one_shot' && num(service.price)) return `¥${service.price.toFixed(2)}/${text(service.unit) || '次'}`;
  const prices = isRecord(service.prices) ? service.prices : {};
  for (const [key, unit] of [['year', '年'], ['half_year', '半年'], ['month', '月']] as const) {
    const value = prices[key];
    if (num(value)) return `¥${value.toFixed(2)}/${unit}`;
  }
  return '';
}

/** The services a PC's owner may be offered, in the price list's order. */
export function pcServices(pricing: unknown): [string, Record<string, unknown>][] {
  const services = isRecord(pricing) && isRecord(pricing.services) ? pricing.services : {};
  return Object.entries(services).filter(
    (entry): entry is [string, Record<string, unknown>] => isRecord(entry[1]) && (entry[1].body === 'pc' || entry[1].body === 'linkage'),
  );
}
