// Every text the web client shows goes through t(), and every key handed to t() has a
// translation in every language. The check reads the sources: each screen's template (text and
// the attributes a user reads or hears), the t() calls with a literal key, and the message tables
// (`…Messages` / `messages` objects) whose sentences the screens show. Area files of every
// engineer count: all JSON files of a language form its table.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { parse } from 'svelte/compiler';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { languages } from './languages';

const src = join(import.meta.dirname, '..');

// Attributes whose text a user reads (tooltips, placeholders) or hears (screen readers).
const visibleAttributes = new Set(['aria-label', 'aria-description', 'aria-placeholder', 'aria-roledescription', 'alt', 'title', 'placeholder', 'label']);
// Texts that are the same in every language.
const untranslatable = new Set(['Pindral', 'Google', 'Markdown', 'ZIP']);

function files(dir: string, ending: string): string[] {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && e.name.endsWith(ending) && !e.name.endsWith('.test.ts'))
    .map((e) => join(e.parentPath, e.name))
    .filter((path) => !relative(src, path).startsWith('testing'));
}

const hasWords = (text: string) => /\p{L}/u.test(text) && !untranslatable.has(text.trim());

type Node = { type?: string; [key: string]: unknown };

/** Texts of a template written as they stand instead of through t(). */
export function hardCodedTexts(source: string): string[] {
  const found: string[] = [];
  const visit = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (!node || typeof node !== 'object') return;
    const n = node as Node;
    if (n.type === 'Text') {
      if (hasWords(String(n.data))) found.push(String(n.data).trim());
      return;
    }
    if (n.type === 'Attribute') {
      if (visibleAttributes.has(String(n.name)) && Array.isArray(n.value)) visit(n.value);
      return;
    }
    // Script and expressions are not template text; the <style> block is not shown.
    if (n.type === 'ExpressionTag' || n.type === 'Script' || n.type === 'StyleSheet') return;
    for (const [key, value] of Object.entries(n)) if (key !== 'expression') visit(value);
  };
  visit(parse(source, { modern: true }).fragment);
  return found;
}

type Key = { key: string; where: string };

// A sentence of a message table (`exportMessages.cancelled`), whose every text is checked below.
const messageTable = /^(\w*Messages|messages)$/;
const isMessageEntry = (code: string) => messageTable.test(code.split('.')[0]) && /^\w+\.\w+$/.test(code);

/** Keys a .svelte file hands to t(): in its scripts and in its template's expressions. */
function svelteKeys(source: string, where: string): Key[] {
  const keys: Key[] = [];
  const visit = (node: unknown): void => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (!node || typeof node !== 'object') return;
    const n = node as Node & { callee?: Node; arguments?: Node[] };
    if (n.type === 'CallExpression' && n.callee?.type === 'Identifier' && n.callee.name === 't') {
      const first = n.arguments?.[0];
      if (first?.type === 'Literal' && typeof first.value === 'string') keys.push({ key: first.value, where });
      else if (!isMessageEntry(source.slice(Number(first?.start), Number(first?.end)))) keys.push({ key: `<not a literal key: ${source.slice(Number(first?.start), Number(first?.end))}>`, where });
    }
    for (const value of Object.values(n)) if (value && typeof value === 'object') visit(value);
  };
  const ast = parse(source, { modern: true });
  visit([ast.instance, ast.module, ast.fragment]);
  return keys;
}

/** Keys a .ts file hands to t(), and the sentences of its message tables. */
function scriptKeys(source: string, where: string): Key[] {
  const keys: Key[] = [];
  const file = ts.createSourceFile(where, source, ts.ScriptTarget.Latest, true);
  const literal = (node: ts.Node | undefined) =>
    node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;
  const visit = (node: ts.Node): void => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === 't') {
      const key = literal(node.arguments[0]);
      if (key !== null) keys.push({ key, where });
      else if (!isMessageEntry(node.arguments[0]?.getText() ?? '')) keys.push({ key: `<not a literal key: ${node.arguments[0]?.getText()}>`, where });
    }
    if (
      ts.isVariableDeclaration(node) &&
      ts.isIdentifier(node.name) &&
      messageTable.test(node.name.text) &&
      node.initializer
    ) {
      const init = ts.isAsExpression(node.initializer) ? node.initializer.expression : node.initializer;
      if (ts.isObjectLiteralExpression(init)) {
        for (const property of init.properties) {
          const text = ts.isPropertyAssignment(property) ? literal(property.initializer) : null;
          if (text !== null) keys.push({ key: text, where });
        }
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return keys;
}

function tableOf(language: string): Record<string, string> {
  const dir = join(import.meta.dirname, language);
  const table: Record<string, string> = {};
  for (const path of files(dir, '.json')) Object.assign(table, JSON.parse(readFileSync(path, 'utf8')));
  return table;
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('interface texts', () => {
  const svelteFiles = files(src, '.svelte');
  const keys = [
    ...svelteFiles.flatMap((path) => svelteKeys(readFileSync(path, 'utf8'), relative(src, path))),
    ...files(src, '.ts')
      .filter((path) => !relative(src, path).startsWith('i18n'))
      .flatMap((path) => scriptKeys(readFileSync(path, 'utf8'), relative(src, path))),
  ];

  it('finds a text written into a template as it stands', () => {
    const found = hardCodedTexts(
      `<script>let a = 'Not shown';</script>
       <h1>{t('Fine')}</h1><p title="Tip" class="plain">Hello {name}</p>
       {#if a}<button aria-label={t('Close')}>×</button>{:else}<i>Pindral</i><b>Else</b>{/if}
       <style>p { color: red; }</style>`,
    );
    expect(found).toEqual(['Tip', 'Hello', 'Else']);
  });

  it('shows no template text that bypasses t()', () => {
    const found = svelteFiles.flatMap((path) =>
      hardCodedTexts(readFileSync(path, 'utf8')).map((text) => `${relative(src, path)}: ${text}`),
    );
    expect(found).toEqual([]);
  });

  it('hands t() literal keys only', () => {
    expect(keys.filter((k) => k.key.startsWith('<not a literal key')).map((k) => `${k.where}: ${k.key}`)).toEqual([]);
  });

  it.each(languages.filter((l) => l.code !== 'en').map((l) => l.code))('has every key in %s, with the same placeholders', (language) => {
    const table = tableOf(language);
    const missing = [...new Set(keys.filter((k) => !(k.key in table) && !k.key.startsWith('<')).map((k) => `${k.where}: ${k.key}`))];
    expect(missing).toEqual([]);
    const mismatched = Object.entries(table).filter(
      ([key, value]) => typeof value !== 'string' || value === '' || placeholders(key).join() !== placeholders(value).join(),
    );
    expect(mismatched).toEqual([]);
  });
});
