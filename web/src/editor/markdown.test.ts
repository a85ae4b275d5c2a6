import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { getSchema } from '@tiptap/core';
import { Node as PMNode } from '@tiptap/pm/model';
import { EditorState, type Transaction } from '@tiptap/pm/state';
import { describe, expect, test } from 'vitest';
import { documentExtensions } from './extensions';
import { blockChunks, documentToMarkdown, editorDocumentToMarkdown, keepBlocksMarkdown, markdownToDocument } from './markdown';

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

  test('a link defined in a later piece resolves in the first, and a definition inside code is none', () => {
    const cases = [
      { lines: ['See [the docs][docs].', '', 'More text.', '', '[docs]: https://example.com/docs'], link: '[the docs](https://example.com/docs)' },
      { lines: ['See [the docs][docs].', '', '```', '[docs]: https://example.com/docs', '```'], link: 'See \\[the docs\\]\\[docs\\].' },
    ];
    for (const { lines, link } of cases) {
      const text = lines.join('\n');
      expect(markdownToDocument(text, 1)).toEqual(markdownToDocument(text));
      expect(documentToMarkdown(markdownToDocument(text, 1))).toContain(link);
    }
  });
});

describe('Markdown of the editor document, block by block', () => {
  const schema = getSchema(documentExtensions());
  const stateOf = (text: string) => EditorState.create({ doc: PMNode.fromJSON(schema, markdownToDocument(text)) });

  test.each(corpus)('%s gives the same text as the whole-document serializer', (name) => {
    const text = readFileSync(join(fixtures, name), 'utf8');
    expect(editorDocumentToMarkdown(stateOf(text).doc)).toBe(text);
  });

  const note = documentToMarkdown(markdownToDocument('First paragraph.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\n1. one\n2. two\n\nLast paragraph.\n'));
  const at = (state: EditorState, text: string) => {
    let found = -1;
    state.doc.descendants((node, pos) => {
      if (found < 0 && node.isText && node.text!.includes(text)) found = pos + node.text!.indexOf(text);
    });
    return found;
  };
  const paragraph = (content?: string) => schema.nodes.paragraph.create(null, content ? schema.text(content) : null);
  test.each<[string, (state: EditorState) => Transaction]>([
    ['typing in a paragraph', (s) => s.tr.insertText(' More', at(s, 'First') + 5)],
    ['typing in code', (s) => s.tr.insertText('let ', at(s, 'const b'))],
    ['typing in a table cell', (s) => s.tr.insertText('0', at(s, '2') + 1)],
    ['a block removed', (s) => s.tr.delete(0, s.doc.child(0).nodeSize)],
    ['an empty paragraph after an empty paragraph', (s) => s.tr.insert(s.doc.child(0).nodeSize, [paragraph(), paragraph()])],
    ['the second of two empty paragraphs filled in', (s) => {
      const tr = s.tr.insert(s.doc.child(0).nodeSize, [paragraph(), paragraph()]);
      return tr.insertText('x', s.doc.child(0).nodeSize + 3);
    }],
    ['the first of two empty paragraphs removed', (s) => {
      const tr = s.tr.insert(0, [paragraph(), paragraph(), paragraph()]);
      return tr.delete(0, 2);
    }],
    ['everything removed', (s) => s.tr.replaceWith(0, s.doc.content.size, paragraph())],
  ])('after %s it matches a fresh serialisation', (_name, change) => {
    const before = stateOf(note);
    expect(editorDocumentToMarkdown(before.doc)).toBe(note);
    let after = before.apply(change(before));
    // Twice: the second run reads every block from the cache.
    for (let run = 0; run < 2; run++) expect(editorDocumentToMarkdown(after.doc)).toBe(documentToMarkdown(after.doc.toJSON()));
    after = after.apply(after.tr.insertText('!', after.doc.content.size - 1));
    expect(editorDocumentToMarkdown(after.doc)).toBe(documentToMarkdown(after.doc.toJSON()));
  });

  test('an empty paragraph is serialised again when the block before it changes', () => {
    let state = stateOf('Start.\n');
    state = state.apply(state.tr.insert(state.doc.content.size, [paragraph(), paragraph(), paragraph('End.')]));
    const withBlank = editorDocumentToMarkdown(state.doc);
    expect(withBlank).toBe(documentToMarkdown(state.doc.toJSON()));
    // The first empty paragraph gets text; the second is the same node, now after a full one.
    state = state.apply(state.tr.insertText('x', state.doc.child(0).nodeSize + 1));
    expect(editorDocumentToMarkdown(state.doc)).toBe(documentToMarkdown(state.doc.toJSON()));
    expect(editorDocumentToMarkdown(state.doc)).not.toBe(withBlank);
  });

  test('blocks kept ahead in slices give the same text, before and after typing', () => {
    for (const name of corpus) {
      const text = readFileSync(join(fixtures, name), 'utf8');
      let state = stateOf(text);
      const count = state.doc.childCount;
      // Two blocks a slice: each slice goes on where the last one stopped, until every block is in.
      const stops: number[] = [];
      for (let from = 0; from < count; ) {
        let left = 2;
        from = keepBlocksMarkdown(state.doc, from, () => --left > 0);
        stops.push(from);
      }
      expect(stops, name).toEqual(Array.from({ length: Math.ceil(count / 2) }, (_, i) => Math.min(count, 2 * (i + 1))));
      expect(editorDocumentToMarkdown(state.doc), name).toBe(text);
      state = state.apply(state.tr.insertText('typed ', at(state, text.match(/[A-Za-z]{4,}/)![0])));
      expect(editorDocumentToMarkdown(state.doc), name).toBe(documentToMarkdown(state.doc.toJSON()));
    }
  });
});
