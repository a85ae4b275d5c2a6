import { getSchema } from '@tiptap/core';
import { Node as PMNode } from '@tiptap/pm/model';
import { EditorState } from '@tiptap/pm/state';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { documentExtensions } from './extensions';
import { NoteLoader, type PieceParser } from './loading';
import { mayHoldHtml, PieceJobs, type PieceReply } from './piece-jobs';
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

  test('a note up to the limit opens whole, with nothing left to do', () => {
    const clock = manualIdle();
    const loader = new NoteLoader('# Short\n\nOne paragraph.\n', { idle: clock.idle });
    const box = editorOf(loader);
    expect([loader.loading, box.done, clock.waiting]).toEqual([false, 1, 0]);
    expect(editorDocumentToMarkdown(box.state.doc)).toBe('# Short\n\nOne paragraph.\n');
  });
});

/**
 * The markdown worker's jobs run in the test's thread: the parser hands replies over only when the
 * test says so, and can be lost (the worker failed) at any point.
 */
function inProcessParser() {
  const turns: (() => void)[] = [];
  const replies: PieceReply[] = [];
  let lose: (() => void) | null = null;
  let stopped = 0;
  let deliver: ((index: number, blocks: PieceReply['blocks']) => void) | null = null;
  const jobs = new PieceJobs((reply) => replies.push(reply), (run) => turns.push(run));
  const parser: PieceParser = {
    start(request, onPiece, onLost) {
      deliver = onPiece;
      lose = onLost;
      jobs.add({ id: 1, ...request });
      return () => {
        stopped += 1;
        jobs.cancel(1);
      };
    },
  };
  return {
    parser,
    /** The worker parses its next piece and the reply reaches the page. */
    reply(): PieceReply | undefined {
      turns.shift()?.();
      const reply = replies.shift();
      if (reply) deliver?.(reply.index, reply.blocks);
      return reply;
    },
    lose: () => lose?.(),
    get stopped() {
      return stopped;
    },
  };
}

describe('opening a long note with the pieces parsed in the worker', () => {
  const run = (clock: ReturnType<typeof manualIdle>) => {
    let slices = 0;
    while (clock.waiting > 0) {
      clock.step();
      slices += 1;
    }
    return slices;
  };

  test.each(corpus)('%s: the pieces that arrive are appended in order and make the same document', (name) => {
    const text = readFileSync(join(fixtures, name), 'utf8');
    const clock = manualIdle();
    const worker = inProcessParser();
    const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1, parser: worker.parser });
    const box = editorOf(loader);
    // Nothing has arrived: no slice is waiting to spin on it.
    expect([loader.loading, clock.waiting]).toEqual([true, 0]);
    let replies = 0;
    while (worker.reply()) {
      replies += 1;
      run(clock);
    }
    expect(replies).toBeGreaterThan(1);
    expect(box.appends).toBe(replies);
    expect([loader.loading, box.done, worker.stopped]).toEqual([false, 1, 1]);
    expect(box.state.doc.toJSON()).toEqual(PMNode.fromJSON(schema, markdownToDocument(text)).toJSON());
    expect(editorDocumentToMarkdown(box.state.doc)).toBe(text);
  });

  test('a piece the worker declines, and every piece once the worker is lost, is parsed on the page', () => {
    const text = readFileSync(join(fixtures, 'runbook.md'), 'utf8');
    const withHtml = `${text}\n<details><summary>More</summary>\n\nHidden part.\n\n</details>\n\nLast words.\n`;
    const clock = manualIdle();
    const worker = inProcessParser();
    const loader = new NoteLoader(withHtml, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1, parser: worker.parser });
    const box = editorOf(loader);
    worker.reply();
    run(clock);
    const appended = box.appends;
    expect(appended).toBe(1);
    // The worker fails half way: the page goes on alone.
    worker.lose();
    expect(run(clock)).toBeGreaterThan(1);
    expect([loader.loading, box.done]).toEqual([false, 1]);
    expect(editorDocumentToMarkdown(box.state.doc)).toBe(editorDocumentToMarkdown(PMNode.fromJSON(schema, markdownToDocument(withHtml))));

    // Without losing the worker: the HTML pieces come back empty-handed and the page parses them.
    const again = inProcessParser();
    const second = new NoteLoader(withHtml, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1, parser: again.parser });
    const other = editorOf(second);
    const declined: number[] = [];
    for (let reply = again.reply(); reply; reply = again.reply()) {
      if (reply.blocks === null) declined.push(reply.index);
      run(clock);
    }
    expect(declined.length).toBeGreaterThan(0);
    expect(other.state.doc.toJSON()).toEqual(box.state.doc.toJSON());
  });

  test('a save before everything arrived takes what arrived, parses the rest and stops the worker', () => {
    const text = readFileSync(join(fixtures, 'meeting-notes.md'), 'utf8');
    const clock = manualIdle();
    const worker = inProcessParser();
    const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1, parser: worker.parser });
    const box = editorOf(loader);
    worker.reply();
    worker.reply();
    const whole = loader.complete(box.state.doc);
    expect(editorDocumentToMarkdown(whole)).toBe(text);
    expect([loader.loading, box.done, worker.stopped, clock.waiting]).toEqual([false, 1, 1, 0]);
    // A reply still on its way after that changes nothing.
    const before = box.state.doc;
    worker.reply();
    run(clock);
    expect(box.state.doc).toBe(before);
  });

  test('a worker that cannot start leaves the page to parse, as without one', () => {
    const text = readFileSync(join(fixtures, 'reading-list.md'), 'utf8');
    const clock = manualIdle();
    const parser: PieceParser = { start: (_request, _piece, lost) => (lost(), () => {}) };
    const loader = new NoteLoader(text, { idle: clock.idle, wholeUpTo: 0, pieceSize: 1, parser });
    const box = editorOf(loader);
    expect(run(clock)).toBeGreaterThan(1);
    expect(editorDocumentToMarkdown(box.state.doc)).toBe(text);
  });

  test.each([
    ['<details>', true],
    ['a </b> tag', true],
    ['<!-- note -->', true],
    ['<?xml', true],
    ['<script>alert(1)</script>', true],
    ['1 < 2 and 3 <= 4', false],
    ['`a <- b` in R', false],
    ['plain text', false],
  ])('%s may hold HTML: %s', (text, expected) => {
    expect(mayHoldHtml(text)).toBe(expected);
  });
});
