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

  // A module's class names are made unique, but a rule without one of its own classes (`button`, `:root`,
  // `:global(.card)`) still reaches every page. `@import` would pull a global stylesheet in.
  test('every rule of a CSS module selects only inside the module', () => {
    const leaks: string[] = [];
    for (const file of STYLESHEETS.filter(isModule)) {
      const css = read(file);
      if (/:global\b/.test(css)) leaks.push(`${file}: :global`);
      if (/@import\b/.test(css)) leaks.push(`${file}: @import`);
      for (const selector of selectorsOf(css).flatMap(complexSelectors)) {
        if (classesIn(selector).length === 0) leaks.push(`${file}: ${selector}`);
      }
    }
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
