// Reading values of unknown shape, as the core and the service hand them over.

export type Rec = Record<string, unknown>;

/** A plain object (not null, not an array). */
export function isRecord(value: unknown): value is Rec {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The value when it is a text, else "". */
export function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
