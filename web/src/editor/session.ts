// One open note in the editor. Keystrokes only mark the document as changed; after a pause the
// text is serialised once and handed to the change queue, so typing in a large note never pays
// for Markdown on every key. Saves run one at a time, each with the newest optimistic note the
// queue returned, so a note that has not reached the service yet stays one "create-note" entry.
import type { Note, NoteSummary } from '../workspace/types';
import { PacedSaves, realTimers, type SessionTimers } from './paced-saves';

export interface SessionQueue {
  updateLocalNote(note: NoteSummary, data: Partial<Note>): Promise<Note>;
}

export interface SessionHooks {
  /** The editor holds text the queue does not have yet (true), or no longer (false). */
  onDraft(holding: boolean): void;
  /** A save reached the queue. */
  onSaved(note: Note): void;
  onError(message: string): void;
}

export const saveDelay = 400;

export class NoteSession extends PacedSaves<{ read: (() => string) | null; title: string | null }> {
  private note: Note;
  private readBody: (() => string) | null = null;
  private title: string | null = null;

  constructor(
    note: Note,
    private readonly queue: SessionQueue,
    private readonly hooks: SessionHooks,
    timers: SessionTimers = realTimers,
  ) {
    super(saveDelay, (holding) => hooks.onDraft(holding), timers);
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
    const quiet = this.quiet;
    const newBody = typeof server.body === 'string' && server.body !== this.note.body;
    this.note = quiet ? { ...server } : { ...server, body: this.note.body, title: this.note.title };
    return quiet && newBody;
  }

  protected waiting(): boolean {
    return this.readBody !== null || this.title !== null;
  }

  protected take(): { read: (() => string) | null; title: string | null } | null {
    const taken = { read: this.readBody, title: this.title };
    this.readBody = null;
    this.title = null;
    return taken.read !== null || taken.title !== null ? taken : null;
  }

  protected async save({ read, title }: { read: (() => string) | null; title: string | null }): Promise<boolean> {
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
      return false;
    }
    return true;
  }
}
