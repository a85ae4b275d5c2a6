// The work of the markdown worker, apart from the worker itself so it runs in tests as well:
// each job splits a long note exactly as the page does (`markdownPieces`) and hands back the
// blocks of its pieces after the first, one piece per turn, so a cancel is seen between pieces.
import type { JSONContent } from '@tiptap/core';
import { markdownPieces, type MarkdownPieces } from './markdown';

export interface PieceRequest {
  id: number;
  text: string;
  size: number;
  firstSize: number;
}

/** One piece's blocks, or null when the page must parse that piece itself. */
export interface PieceReply {
  id: number;
  index: number;
  blocks: JSONContent[] | null;
}

/**
 * Whether a piece may hold HTML. The page turns HTML into nodes through the browser's DOM parser,
 * which a worker does not have (the Markdown parser would keep the HTML as literal text there), so
 * such pieces are left to the page. Any `<` before a letter, `/`, `!` or `?` counts.
 */
export function mayHoldHtml(text: string): boolean {
  return /<[A-Za-z!/?]/.test(text);
}

interface Job {
  id: number;
  pieces: MarkdownPieces;
  next: number;
}

export class PieceJobs {
  private readonly jobs = new Map<number, Job>();
  private pending = false;

  constructor(
    private readonly reply: (message: PieceReply) => void,
    private readonly later: (run: () => void) => void,
  ) {}

  add(request: PieceRequest): void {
    const pieces = markdownPieces(request.text, request.size, request.firstSize);
    if (pieces.count > 1) this.jobs.set(request.id, { id: request.id, pieces, next: 1 });
    this.schedule();
  }

  cancel(id: number): void {
    this.jobs.delete(id);
  }

  private schedule(): void {
    if (this.pending || this.jobs.size === 0) return;
    this.pending = true;
    this.later(() => this.step());
  }

  private step(): void {
    this.pending = false;
    // The oldest job first: its note has waited longest.
    const job = this.jobs.values().next().value;
    if (!job) return;
    const index = job.next;
    job.next += 1;
    if (job.next >= job.pieces.count) this.jobs.delete(job.id);
    let blocks: JSONContent[] | null = null;
    try {
      blocks = mayHoldHtml(job.pieces.text(index)) ? null : job.pieces.parse(index);
    } catch {
      blocks = null;
    }
    this.reply({ id: job.id, index, blocks });
    this.schedule();
  }
}
