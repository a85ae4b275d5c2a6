// One open note in the editor. Keystrokes only mark the document as changed; after a pause the
// text is serialised once and handed to the change queue, so typing in a large note never pays
// for Markdown on every key. Saves run one at a time, each with the newest optimistic note the
// queue returned, so a note that has not reached the service yet stays one "create-note" entry.
import type { Note, NoteSummary } from '../workspace/types';

export interface SessionQueue {
  updateLocalNote(note: NoteSummary, data: Partial<Note>): Promise<Note>;
}

export interface SessionTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface SessionHooks {
  /** The editor holds text the queue does not have yet (true), or no longer (false). */
  onDraft(holding: boolean): void;
  /** A save reached the queue. */
  onSaved(note: Note): void;
  onError(message: string): void;
}

export const saveDelay = 400;

export class NoteSession {
  private note: Note;
  private readBody: (() => string) | null = null;
  private title: string | null = null;
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private holding = false;

  constructor(
    note: Note,
    private readonly queue: SessionQueue,
    private readonly hooks: SessionHooks,
    private readonly timers: SessionTimers = { set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as number) },
  ) {
    this.note = note;
  }

  get current(): Note {
    return this.note;
  }

  /** The body changed; `read` serialises it when the save runs. */
  bodyChanged(read: () => string): void {
    this.readBody = read;
    this.schedule();
  }

  titleChanged(title: string): void {
    this.title = title;
    this.schedule();
  }

  /**
   * The service's copy after the queue sent every change of this note (it may hold a merge with
   * someone else's edit). Returns true when the editor should show the service's body: only when
   * the editor holds no text of its own that is not queued yet.
   */
  adopt(server: Note): boolean {
    if (server.id !== this.note.id) return false;
    const quiet = this.readBody === null && this.title === null && this.timer === null;
    const newBody = typeof server.body === 'string' && server.body !== this.note.body;
    this.note = quiet ? { ...server } : { ...server, body: this.note.body, title: this.note.title };
    return quiet && newBody;
  }

  /** Hands whatever is waiting to the queue now; settles when the queue has it. */
  flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const body = this.readBody;
    const title = this.title;
    this.readBody = null;
    this.title = null;
    if (body !== null || title !== null) {
      this.chain = this.chain.then(() => this.save(body, title));
    }
    return this.chain;
  }

  private schedule(): void {
    this.draft(true);
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, saveDelay);
  }

  private async save(read: (() => string) | null, title: string | null): Promise<void> {
    const data: Partial<Note> = {};
    if (read) {
      const body = read();
      if (body !== this.note.body) data.body = body;
    }
    if (title !== null && title !== this.note.title) data.title = title;
    try {
      if (Object.keys(data).length > 0) {
        this.note = await this.queue.updateLocalNote(this.note, data);
        this.hooks.onSaved(this.note);
      }
    } catch (error) {
      this.hooks.onError(error instanceof Error ? error.message : String(error));
      // The text stays in the editor; the next change or flush tries again.
      if (read) this.readBody ??= read;
      if (title !== null) this.title ??= title;
      return;
    }
    if (this.readBody === null && this.title === null && this.timer === null) this.draft(false);
  }

  private draft(holding: boolean): void {
    if (holding === this.holding) return;
    this.holding = holding;
    this.hooks.onDraft(holding);
  }
}
