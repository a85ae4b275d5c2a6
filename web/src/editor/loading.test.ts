import { getSchema } from '@tiptap/core';
import { Node as PMNode } from '@tiptap/pm/model';
import { EditorState } from '@tiptap/pm/state';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { documentExtensions } from './extensions';
import { NoteLoader } from './loading';
import { editorDocumentToMarkdown, markdownToDocument } from './markdown';

const schema = getSchema(documentExtensions());
const fixtures = join(import.meta.dirname, 'fixtures');
const corpus = readdirSync(fixtures).filter((name) => name.endsWith('.md'));

/** An idle scheduler the test runs by hand, one slice at a time. */
function manualIdle() {
  const waiting: (() => void)[] = [];
  return {
    idle: (run: () => void) => {
      waiting.push(run);
      return () => waiting.splice(waiting.indexOf(run) >>> 0, 1);
    },
    step: () => waiting.shift()?.(),
    get waiting() {
      return waiting.length;
    },
  };
}

/** An editor stand-in: a state that appends the way the editor does, counting appends. */
function editorOf(loader: NoteLoader) {
  const box = { state: EditorState.create({ doc: PMNode.fromJSON(schema, loader.first) }), appends: 0, done: 0 };
  loader.start(
    {
      schema,
      append: (blocks) => {
        box.appends += 1;
        box.state = box.state.apply(box.state.tr.insert(box.state.doc.content.size, blocks).setMeta('addToHistory', false));
      },
    },
    () => (box.done += 1),
  );
  return box;
}

describe('opening a long note piece by piece', () => {
  test.each(corpus)('%s: the pieces appended in idle slices make the same document as parsing it whole', (name) => {
    const text = readFileSync(join(fixtures, name), 'utf8');
    const clock = manualIdle();
    const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1 });
    const box = editorOf(loader);
    expect(loader.loading).toBe(true);
    expect(box.state.doc.childCount).toBeLessThan(PMNode.fromJSON(schema, markdownToDocument(text)).childCount);
    let slices = 0;
    while (clock.waiting > 0) {
      clock.step();
      slices += 1;
    }
    expect(slices).toBeGreaterThan(1);
    expect([loader.loading, box.done]).toEqual([false, 1]);
    expect(box.state.doc.toJSON()).toEqual(PMNode.fromJSON(schema, markdownToDocument(text)).toJSON());
    expect(editorDocumentToMarkdown(box.state.doc)).toBe(text);
  });

  test('a save while pieces are missing parses the rest first: edits kept, nothing cut off, also once the editor closed', () => {
    const text = readFileSync(join(fixtures, 'runbook.md'), 'utf8');
    for (const closed of [false, true]) {
      const clock = manualIdle();
      const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1 });
      const box = editorOf(loader);
      clock.step();
      // The user types at the very start while the rest is still on its way.
      box.state = box.state.apply(box.state.tr.insertText('Edited. ', 1));
      if (closed) loader.stop();
      const appendsBefore = box.appends;
      const whole = loader.complete(box.state.doc);
      // The same edit made to the note parsed whole.
      const full = EditorState.create({ doc: PMNode.fromJSON(schema, markdownToDocument(text)) });
      const expected = editorDocumentToMarkdown(full.apply(full.tr.insertText('Edited. ', 1)).doc);
      expect(expected).not.toBe(text);
      expect(editorDocumentToMarkdown(whole)).toBe(expected);
      // An open editor received the rest as well; a closed one was left alone.
      expect(box.appends - appendsBefore).toBe(closed ? 0 : 1);
      if (!closed) expect(box.state.doc.toJSON()).toEqual(whole.toJSON());
      expect([loader.loading, box.done, clock.waiting]).toEqual([false, 1, 0]);
      // Done: the document is handed back as it is.
      expect(loader.complete(box.state.doc)).toBe(box.state.doc);
    }
  });

  test('the piece shown and the two appended right after it are small, the rest are of the full size', () => {
    // 400 paragraphs of 100 characters: about 15 to a small piece, 40 to a full one.
    const text = Array.from({ length: 400 }, (_, i) => `Paragraph ${String(i).padStart(3, '0')} ${'x'.repeat(86)}`).join('\n\n') + '\n';
    const clock = manualIdle();
    const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0 });
    const box = editorOf(loader);
    const sizes = [box.state.doc.childCount];
    while (clock.waiting > 0) {
      const before = box.state.doc.childCount;
      clock.step();
      sizes.push(box.state.doc.childCount - before);
    }
    expect(sizes.slice(0, 3).every((n) => n >= 14 && n <= 16)).toBe(true);
    expect(sizes.slice(3, -1).every((n) => n >= 39 && n <= 41)).toBe(true);
    expect(sizes.reduce((a, b) => a + b, 0)).toBe(400);
    expect(editorDocumentToMarkdown(box.state.doc)).toBe(text);
  });

  test('a note up to the limit opens whole, with nothing left to do', () => {
    const clock = manualIdle();
    const loader = new NoteLoader('# Short\n\nOne paragraph.\n', { idle: clock.idle });
    const box = editorOf(loader);
    expect([loader.loading, box.done, clock.waiting]).toEqual([false, 1, 0]);
    expect(editorDocumentToMarkdown(box.state.doc)).toBe('# Short\n\nOne paragraph.\n');
  });
});
