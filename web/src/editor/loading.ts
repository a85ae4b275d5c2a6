// Opening a long note without waiting for all of it. Parsing Markdown is the slow part of opening
// (in the web view, about 15 ms for every kilobyte), so a long note opens with its first piece,
// editable at once, and the rest is parsed piece by piece when the page is idle and appended at
// the end of the document, outside the undo history. Whoever needs the whole text before that
// (a save, an export) calls `complete`, which parses what is left there and then.
import type { JSONContent } from '@tiptap/core';
import { Fragment, type Node as PMNode, type Schema } from '@tiptap/pm/model';
import { afterPaint, type IdleScheduler } from './code-highlight';
import { chunkedAbove, documentOf, markdownPieces, type MarkdownPieces } from './markdown';

/** Characters of Markdown in a piece parsed in one go (about 60 ms in the web view). */
export const pieceSize = 4 * 1024;
/** The first piece: about a screenful, so the note shows and takes input at once. */
export const firstPieceSize = 1536;
/**
 * Pieces of the first piece's size: the one shown and the two appended in the frames right after
 * it, when the reader starts to click, type and scroll; a 4 KB piece there held the note's second
 * frame (and any input) for its whole parse.
 */
export const smallPieces = 3;

/** Where the pieces go: the open editor. */
export interface LoadTarget {
  readonly schema: Schema;
  /** Appends blocks at the end of the document without making them an undoable change. */
  append(blocks: PMNode[]): void;
}

export interface LoaderOptions {
  idle?: IdleScheduler;
  pieceSize?: number;
  firstPieceSize?: number;
  /** How many pieces, the shown one first, are of the first piece's size. */
  smallPieces?: number;
  /** Notes up to this many characters are parsed whole at once. */
  wholeUpTo?: number;
}

export class NoteLoader {
  /** The document to open the editor with: the whole note, or its first piece. */
  readonly first: JSONContent;
  private readonly pieces: MarkdownPieces;
  private next: number;
  private cancel: (() => void) | null = null;
  private target: LoadTarget | null = null;
  private onDone: () => void = () => {};
  private readonly idle: IdleScheduler;

  constructor(markdown: string, options: LoaderOptions = {}) {
    this.idle = options.idle ?? afterPaint;
    const whole = markdown.length <= (options.wholeUpTo ?? chunkedAbove);
    const size = options.pieceSize ?? pieceSize;
    this.pieces = whole
      ? markdownPieces(markdown)
      : markdownPieces(markdown, size, options.firstPieceSize ?? Math.min(firstPieceSize, size), options.smallPieces ?? smallPieces);
    this.first = documentOf(this.pieces.parse(0));
    this.next = 1;
  }

  /** Pieces are still to be parsed. */
  get loading(): boolean {
    return this.pieces.has(this.next);
  }

  /** Appends the rest to `target` one piece per idle slice; `onDone` runs once all are in. */
  start(target: LoadTarget, onDone: () => void = () => {}): void {
    this.target = target;
    this.onDone = onDone;
    if (this.loading) this.schedule();
    else onDone();
  }

  /** Stops appending (the editor closes). `complete` still gives the whole document. */
  stop(): void {
    this.cancel?.();
    this.cancel = null;
    this.target = null;
  }

  /**
   * `doc` (the editor's document as it stands) with every piece not appended yet added at its
   * end; an open editor gets them too. Returns `doc` itself once loading is done.
   */
  complete(doc: PMNode): PMNode {
    if (!this.loading) return doc;
    this.cancel?.();
    this.cancel = null;
    const rest: PMNode[] = [];
    while (this.loading) rest.push(...this.parseNext(doc.type.schema));
    const target = this.target;
    this.target = null;
    target?.append(rest);
    this.onDone();
    return doc.copy(doc.content.append(Fragment.fromArray(rest)));
  }

  private parseNext(schema: Schema): PMNode[] {
    const json = this.pieces.parse(this.next);
    this.next += 1;
    return json.map((block) => schema.nodeFromJSON(block));
  }

  private schedule(): void {
    this.cancel = this.idle(() => {
      this.cancel = null;
      const target = this.target;
      if (!target || !this.loading) return;
      target.append(this.parseNext(target.schema));
      if (this.loading) this.schedule();
      else this.onDone();
    });
  }
}
