// Opening a long note without waiting for all of it. Parsing Markdown is the slow part of opening
// (in the web view, about 15 ms for every kilobyte), so a long note opens with its first piece,
// editable at once, and the rest is parsed piece by piece and appended at the end of the
// document, outside the undo history, one piece after each painted frame. With a `PieceParser`
// (the markdown worker) the pieces are parsed off the page's thread and the page only appends
// them; a piece the parser declines, or every piece once it is lost, is parsed on the page.
// Whoever needs the whole text before that (a save, an export) calls `complete`, which takes what
// has arrived and parses what is left there and then.
import type { JSONContent } from '@tiptap/core';
import { Fragment, type Node as PMNode, type Schema } from '@tiptap/pm/model';
import { afterPaint, type IdleScheduler } from './code-highlight';
import { chunkedAbove, documentOf, markdownPieces, type MarkdownPieces } from './markdown';

/** Characters of Markdown in a piece parsed in one go (about 60 ms in the web view). */
export const pieceSize = 4 * 1024;
/** The first piece: about a screenful, so the note shows and takes input at once. */
export const firstPieceSize = 1536;

/** Parses a note's pieces after the first somewhere else, in order. */
export interface PieceParser {
  /**
   * Starts on the pieces after the first of `text` as `markdownPieces(text, size, firstSize)` splits
   * it. Each arrives through `onPiece` (its blocks, or null when the page must parse it itself);
   * `onLost` means no more will arrive. Returns a function that stops the work.
   */
  start(
    request: { text: string; size: number; firstSize: number },
    onPiece: (index: number, blocks: JSONContent[] | null) => void,
    onLost: () => void,
  ): () => void;
}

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
  /** Notes up to this many characters are parsed whole at once. */
  wholeUpTo?: number;
  /** Parses the pieces after the first off the page; without it the page parses them. */
  parser?: PieceParser | null;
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
  // Pieces the parser sent that are not appended yet (null: declined, the page parses it).
  private readonly arrived = new Map<number, JSONContent[] | null>();
  private stopParser: (() => void) | null = null;

  constructor(markdown: string, options: LoaderOptions = {}) {
    this.idle = options.idle ?? afterPaint;
    const whole = markdown.length <= (options.wholeUpTo ?? chunkedAbove);
    const size = options.pieceSize ?? pieceSize;
    const first = options.firstPieceSize ?? Math.min(firstPieceSize, size);
    this.pieces = whole ? markdownPieces(markdown) : markdownPieces(markdown, size, first);
    this.next = 1;
    // The parser starts before the first piece is parsed here, so both work at once.
    if (this.pieces.count > 1 && options.parser) {
      // A parser that is lost at once (no worker here) has already cleared this again.
      this.stopParser = () => {};
      const stop = options.parser.start({ text: markdown, size, firstSize: first }, (index, blocks) => this.arrive(index, blocks), () => this.lost());
      if (this.stopParser === null) stop();
      else this.stopParser = stop;
    }
    this.first = documentOf(this.pieces.parse(0));
  }

  /** Pieces are still to be parsed. */
  get loading(): boolean {
    return this.next < this.pieces.count;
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
    this.endParser();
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
    this.endParser();
    const target = this.target;
    this.target = null;
    target?.append(rest);
    this.onDone();
    return doc.copy(doc.content.append(Fragment.fromArray(rest)));
  }

  private parseNext(schema: Schema): PMNode[] {
    const json = this.arrived.get(this.next) ?? this.pieces.parse(this.next);
    this.arrived.delete(this.next);
    this.next += 1;
    return json.map((block) => schema.nodeFromJSON(block));
  }

  /** The next piece can be appended now: it arrived, or the page parses it. */
  private get nextReady(): boolean {
    return this.stopParser === null || this.arrived.has(this.next);
  }

  private arrive(index: number, blocks: JSONContent[] | null): void {
    if (index < this.next || this.stopParser === null) return;
    this.arrived.set(index, blocks);
    if (index === this.next && this.target && this.cancel === null) this.schedule();
  }

  private lost(): void {
    this.stopParser = null;
    if (this.target && this.cancel === null && this.loading) this.schedule();
  }

  private endParser(): void {
    this.stopParser?.();
    this.stopParser = null;
    this.arrived.clear();
  }

  // One piece per slice; with a parser, a slice whose piece has not arrived yet waits for it.
  private schedule(): void {
    if (!this.nextReady) return;
    this.cancel = this.idle(() => {
      this.cancel = null;
      const target = this.target;
      if (!target || !this.loading) return;
      target.append(this.parseNext(target.schema));
      if (this.loading) this.schedule();
      else {
        this.endParser();
        this.onDone();
      }
    });
  }
}
