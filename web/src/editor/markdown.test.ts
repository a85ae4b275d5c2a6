import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { blockChunks, documentToMarkdown, markdownToDocument } from './markdown';

const fixtures = join(import.meta.dirname, 'fixtures');
const corpus = readdirSync(fixtures).filter((name) => name.endsWith('.md'));

describe('Markdown round trip', () => {
  test('the corpus is there', () => {
    expect(corpus.length).toBeGreaterThanOrEqual(4);
  });

  test.each(corpus)('%s comes back byte for byte', (name) => {
    const text = readFileSync(join(fixtures, name), 'utf8');
    const doc = markdownToDocument(text);
    expect(documentToMarkdown(doc)).toBe(text);
  });

  test('every construct the editor shows becomes its own node, not raw text', () => {
    const all = corpus.map((name) => readFileSync(join(fixtures, name), 'utf8')).join('\n\n');
    const types = new Set<string>();
    const walk = (node: { type?: string; marks?: { type: string }[]; content?: unknown[] }) => {
      if (node.type) types.add(node.type);
      for (const mark of node.marks ?? []) types.add(mark.type);
      for (const child of node.content ?? []) walk(child as typeof node);
    };
    walk(markdownToDocument(all));
    for (const type of ['heading', 'bold', 'italic', 'strike', 'code', 'link', 'bulletList', 'orderedList', 'taskList', 'taskItem', 'table', 'tableHeader', 'codeBlock', 'image', 'inlineMath', 'blockMath', 'wikiLink', 'blockquote', 'horizontalRule', 'hardBreak']) {
      expect(types, type).toContain(type);
    }
  });

  test.each([
    ['* star bullets\n* second', '- star bullets\n- second\n'],
    ['__bold__ and _italic_', '**bold** and *italic*\n'],
    ['Heading\n=======', '# Heading\n'],
    ['line one\r\nline two', 'line one\nline two\n'],
    ['See <https://example.com>.', 'See [https://example.com](https://example.com).\n'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', '| a   | b   |\n| --- | --- |\n| 1   | 2   |\n'],
    ['', ''],
  ])('other spellings of the same document settle on one form: %j', (input, canonical) => {
    const once = documentToMarkdown(markdownToDocument(input));
    expect(once).toBe(canonical);
    expect(markdownToDocument(once)).toEqual(markdownToDocument(input));
  });

  test('raw HTML in a note is kept as text and never becomes markup', () => {
    const doc = markdownToDocument('<img src=x onerror="alert(1)">\n\nafter');
    expect(JSON.stringify(doc)).not.toContain('"type":"image"');
    expect(documentToMarkdown(doc)).toContain('after');
  });

  test('code blocks keep blank lines and language', () => {
    const text = '```ts\nconst a = 1;\n\n\n\nconst b = 2;\n```\n';
    expect(documentToMarkdown(markdownToDocument(text))).toBe(text);
  });

  test.each(corpus)('%s parsed in small pieces gives the same document as parsed whole', (name) => {
    const text = readFileSync(join(fixtures, name), 'utf8');
    expect(blockChunks(text, 40).length).toBeGreaterThan(2);
    expect(markdownToDocument(text, 40)).toEqual(markdownToDocument(text));
  });

  test('pieces never split fenced code or math, and keep reference links working', () => {
    const text = ['[docs]: https://example.com/docs', '', 'See [the docs][docs].', '', '```', 'a', '', '[not]: a definition', '```', '', '$$', 'x', '', 'y', '$$', '', '# End'].join('\n');
    const chunks = blockChunks(text, 1);
    expect(chunks.some((c) => c.includes('```\na\n\n[not]: a definition\n```'))).toBe(true);
    expect(chunks.some((c) => c.includes('$$\nx\n\ny\n$$'))).toBe(true);
    expect(markdownToDocument(text, 1)).toEqual(markdownToDocument(text));
    expect(documentToMarkdown(markdownToDocument(text, 1))).toContain('[the docs](https://example.com/docs)');
  });
});
