// The page tells some of the core's answers apart by their texts, and keeps copies of those texts. Each copy is
// held here to the core's own, so that a text reworded in the core fails this test instead of silently changing
// what the page does with the answer.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { PAIRING_CHANGED } from './pages/identity/Pairing';
import { WRITING_REFUSALS } from './pages/linkage/linkage';

const CORE = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

/** The text constants a core header declares (`inline constexpr std::string_view kName = "…";`), by name. */
function textsOf(header: string): Map<string, string> {
  const source = readFileSync(join(CORE, header), 'utf8');
  const texts = new Map<string, string>();
  for (const match of source.matchAll(/inline constexpr std::string_view (k\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
    const pieces = [...match[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((piece) => JSON.parse(`"${piece[1]}"`) as string);
    texts.set(match[1], pieces.join(''));
  }
  return texts;
}

describe("the page's copies of the core's texts", () => {
  test('the leads of a receive that could not write into its folder are the core\'s leads, all of them', () => {
    const leads = [...textsOf('linkage/transfers.h')].filter(([name]) => name.endsWith('Lead')).map(([, text]) => text);
    expect(leads.length).toBeGreaterThan(0);
    expect([...WRITING_REFUSALS].sort()).toEqual(leads.sort());
  });

  test("the pairing's refusal after the login changed is the core's", () => {
    expect(textsOf('device_auth.h').get('kPairingChanged')).toBe(PAIRING_CHANGED);
  });
});
