// @vitest-environment node
// A page's styles stay on that page. Stylesheets are loaded as pages open and never unloaded, so a global rule
// of one page would restyle every page opened after it. Only the shared stylesheets (index.css and src/shared/)
// are global, and no class appears in two of them; every other stylesheet is a CSS module, whose class names the
// build makes unique, and reaches nothing outside itself.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const SRC = fileURLToPath(new URL('.', import.meta.url));

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [relative(SRC, join(dir, entry.name))],
  );
}

const FILES = filesUnder(SRC);
const STYLESHEETS = FILES.filter((file) => file.endsWith('.css'));
const isModule = (file: string) => file.endsWith('.module.css');
const isShared = (file: string) => file === 'index.css' || file.startsWith('shared/');

/** The selector of every style rule in a stylesheet (keyframe steps are not selectors). */
function selectorsOf(css: string): string[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const selectors: string[] = [];
  const inKeyframes: boolean[] = [];
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '{') {
      const prelude = text.slice(start, i).trim();
      const keyframes = inKeyframes.includes(true) || /^@(-webkit-)?keyframes\b/.test(prelude);
      if (!prelude.startsWith('@') && !keyframes) selectors.push(prelude);
      inKeyframes.push(keyframes);
      start = i + 1;
    } else if (c === '}') {
      inKeyframes.pop();
      start = i + 1;
    } else if (c === ';') {
      start = i + 1;
    }
  }
  return selectors;
}

/** Every class a selector names, wherever in it. */
const classesIn = (selector: string) => [...selector.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)].map((m) => m[1]);

/** The parts of a selector list, split at its top-level commas. */
function complexSelectors(selector: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < selector.length; i++) {
    if (selector[i] === '(') depth++;
    else if (selector[i] === ')') depth--;
    else if (selector[i] === ',' && depth === 0) {
      parts.push(selector.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(selector.slice(start).trim());
  return parts;
}

/** A complex selector cut into its compound selectors and the combinators between them (" ", ">", "+", "~"). */
function compounds(selector: string): { combinator: string; compound: string }[] {
  const parts: { combinator: string; compound: string }[] = [];
  let depth = 0;
  let quote = '';
  let combinator = '';
  let current = '';
  const end = () => {
    if (current) parts.push({ combinator, compound: current });
    current = '';
    combinator = '';
  };
  for (const c of selector.trim()) {
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '(' || c === '[') {
      depth++;
    } else if (c === ')' || c === ']') {
      depth--;
    } else if (depth === 0 && /[\s>+~]/.test(c)) {
      if (current) end();
      if (c !== ' ' && !/\s/.test(c)) combinator = c;
      else if (!combinator && parts.length > 0) combinator = ' ';
      continue;
    }
    current += c;
  }
  end();
  return parts;
}

/** The arguments of each functional pseudo-class `name(...)` at the top level of a compound. */
function pseudoArguments(compound: string, names: string[]): string[] {
  const found: string[] = [];
  const pattern = new RegExp(`:(?:${names.join('|')})\\(`, 'g');
  for (const match of compound.matchAll(pattern)) {
    let depth = 1;
    let i = match.index + match[0].length;
    const start = i;
    for (; i < compound.length && depth > 0; i++) {
      if (compound[i] === '(') depth++;
      else if (compound[i] === ')') depth--;
    }
    found.push(compound.slice(start, i - 1));
  }
  return found;
}

/** The compound with everything inside brackets and parentheses left out. */
function topLevel(compound: string): string {
  let depth = 0;
  let out = '';
  for (const c of compound) {
    if (c === '(' || c === '[') depth++;
    if (depth === 0) out += c;
    if (c === ')' || c === ']') depth--;
  }
  return out;
}

/**
 * Whether every element a compound matches carries one of the module's classes: a class of its own, or an
 * `:is()`/`:where()` all of whose alternatives do. A class inside `:not()` or `:has()` selects nothing by it.
 */
function compoundOwnsClass(compound: string): boolean {
  if (classesIn(topLevel(compound)).length > 0) return true;
  return pseudoArguments(compound, ['is', 'where', 'matches']).some((list) => complexSelectors(list).every(staysInside));
}

/**
 * Whether a complex selector matches only elements of the module: its subject carries a module class, or
 * lies inside (a descendant or child of) an element that does. A sibling of a module element may be anyone's.
 */
function staysInside(selector: string): boolean {
  let inside = false;
  for (const { combinator, compound } of compounds(selector)) {
    inside = compoundOwnsClass(compound) || (inside && (combinator === ' ' || combinator === '>'));
  }
  return inside;
}

// A module's class names are made unique, but a rule whose subject is not one of its own elements (`button`,
// `:root`, `:not(.x)`, `.x + p`, `:global(.card)`) still reaches every page. `@import` would pull a global
// stylesheet in.
function moduleLeaks(css: string): string[] {
  const leaks: string[] = [];
  if (/:global\b/.test(css)) leaks.push(':global');
  if (/@import\b/.test(css)) leaks.push('@import');
  for (const selector of selectorsOf(css).flatMap(complexSelectors)) {
    if (!staysInside(selector)) leaks.push(selector);
  }
  return leaks;
}

const read = (file: string) => readFileSync(join(SRC, file), 'utf8');

describe('stylesheets', () => {
  test('only the shared stylesheets are global: every other one is a CSS module', () => {
    expect(STYLESHEETS.filter((file) => !isModule(file) && !isShared(file))).toEqual([]);
    expect(STYLESHEETS.filter((file) => isModule(file) && isShared(file))).toEqual([]);
  });

  test('no class is styled by two global stylesheets', () => {
    const sheetsOf = new Map<string, Set<string>>();
    for (const file of STYLESHEETS.filter((sheet) => !isModule(sheet))) {
      for (const name of selectorsOf(read(file)).flatMap(classesIn)) {
        sheetsOf.set(name, (sheetsOf.get(name) ?? new Set()).add(file));
      }
    }
    const twice = [...sheetsOf].filter(([, sheets]) => sheets.size > 1).map(([name, sheets]) => `.${name}: ${[...sheets].sort().join(', ')}`);
    expect(twice).toEqual([]);
  });

  test('the module check flags every rule that reaches outside its module and passes the rest', () => {
    const cases: [string, string[]][] = [
      ['.own { color: red }', []],
      ['.own p, .own > .item:hover, .own::before { color: red }', []],
      ['.own:not(.zzz) { color: red }', []],
      ['.own :not(.zzz) { color: red }', []],
      ['@media (max-width: 900px) { .own { color: red } }', []],
      ['button { color: red }', ['button']],
      [':root { color: red }', [':root']],
      [':global(.card) { color: red }', [':global', ':global(.card)']],
      ['@import "../../index.css";', ['@import']],
      [':not(.zzz) { color: red }', [':not(.zzz)']],
      [':not(.zzz) .own, .own:hover > li { color: red }', []],
      ['.own + p, .own ~ p, p:has(.own), :is(.own, p), [data-x=".own"] { color: red }', ['.own + p', '.own ~ p', 'p:has(.own)', ':is(.own, p)', '[data-x=".own"]']],
      [':where(.own, .own2) p, :is(.own) { color: red }', []],
    ];
    expect(cases.map(([css]) => [css, moduleLeaks(css)])).toEqual(cases);
  });

  test('every rule of a CSS module selects only inside the module', () => {
    const leaks = STYLESHEETS.filter(isModule).flatMap((file) => moduleLeaks(read(file)).map((leak) => `${file}: ${leak}`));
    expect(leaks).toEqual([]);
  });

  // A module's classes are typed as any string, so a misspelt name would pass the compiler and style nothing.
  test('every class a component takes from a module is defined in it', () => {
    const missing: string[] = [];
    for (const file of FILES.filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))) {
      const source = read(file);
      for (const [, name, path] of source.matchAll(/^import (\w+) from '(\.[^']+\.module\.css)';$/gm)) {
        const defined = new Set(selectorsOf(read(join(file, '..', path))).flatMap(classesIn));
        const used = [...source.matchAll(new RegExp(`\\b${name}(?:\\.(\\w+)|\\[['"]([\\w-]+)['"]\\])`, 'g'))];
        for (const match of used) {
          const cls = match[1] ?? match[2];
          if (!defined.has(cls)) missing.push(`${file}: ${name}.${cls}`);
        }
      }
    }
    expect(missing).toEqual([]);
  });
});
