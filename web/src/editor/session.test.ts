import { describe, expect, test } from 'vitest';
import type { Note, NoteSummary } from '../workspace/types';
import { NoteSession, saveDelay } from './session';

const baseNote: Note = {
  id: 'n1', workspace_id: 'w', title: '', body: '', collection_id: null, parent_id: null, kind: 'markdown', pinned: false,
  deleted_at: null, created_at: '2030-01-01T00:00:00Z', revision: 0,
};

class ManualTimers {
  now = 0;
  private next = 1;
  private pending = new Map<number, { at: number; run: () => void }>();
  set = (run: () => void, ms: number) => {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, run });
    return id;
  };
  clear = (id: unknown) => void this.pending.delete(id as number);
  advance(ms: number) {
    this.now += ms;
    for (const [id, t] of [...this.pending]) {
      if (t.at <= this.now) {
        this.pending.delete(id);
        t.run();
      }
    }
  }
}

// A queue that coalesces like the real one: updates of an item whose entry has not been sent yet
// rewrite that entry.
function fakeQueue() {
  const entries: { kind: string; id: string; data: Record<string, unknown> }[] = [{ kind: 'create-note', id: 'n1', data: { title: '', body: '' } }];
  const seen: NoteSummary[] = [];
  let failNext = false;
  return {
    entries,
    seen,
    failOnce: () => (failNext = true),
    async updateLocalNote(note: NoteSummary, data: Partial<Note>): Promise<Note> {
      seen.push(note);
      if (failNext) {
        failNext = false;
        throw new Error('Browser storage is unavailable. Keep this window open until your changes are saved.');
      }
      const last = entries[entries.length - 1];
      if (last.id === note.id) Object.assign(last.data, data);
      else entries.push({ kind: 'update-note', id: note.id, data: { ...data } });
      return { ...(note as Note), ...data };
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('editor session', () => {
  test('typing in a new note gives one create entry holding the latest text, saved after a pause', async () => {
    const timers = new ManualTimers();
    const queue = fakeQueue();
    const drafts: boolean[] = [];
    const session = new NoteSession(baseNote, queue, { onDraft: (h) => drafts.push(h), onSaved: () => {}, onError: () => {} }, timers);
    let text = '';
    let reads = 0;
    for (const ch of 'Hello') {
      text += ch;
      const snapshot = text;
      session.bodyChanged(() => (reads++, snapshot));
      timers.advance(saveDelay - 1);
    }
    session.titleChanged('Greeting');
    expect(queue.seen).toHaveLength(0);
    timers.advance(saveDelay);
    await settle();
    session.bodyChanged(() => 'Hello world');
    timers.advance(saveDelay);
    await settle();
    expect(queue.entries).toEqual([{ kind: 'create-note', id: 'n1', data: { title: 'Greeting', body: 'Hello world' } }]);
    // Serialised once per save, not once per key.
    expect(reads).toBe(1);
    // Each save starts from the note the previous save returned.
    expect(queue.seen[1].body).toBe('Hello');
    expect(drafts).toEqual([true, false, true, false]);
  });

  test('flush hands the text over at once; an unchanged body is not queued', async () => {
    const queue = fakeQueue();
    const session = new NoteSession({ ...baseNote, body: 'same' }, queue, { onDraft: () => {}, onSaved: () => {}, onError: () => {} }, new ManualTimers());
    session.bodyChanged(() => 'same');
    await session.flush();
    expect(queue.seen).toHaveLength(0);
    session.bodyChanged(() => 'changed');
    await session.flush();
    expect(session.current.body).toBe('changed');
  });

  test('a refused save keeps the draft, reports the message, and the next flush sends it', async () => {
    const queue = fakeQueue();
    const errors: string[] = [];
    const drafts: boolean[] = [];
    const session = new NoteSession(baseNote, queue, { onDraft: (h) => drafts.push(h), onSaved: () => {}, onError: (m) => errors.push(m) }, new ManualTimers());
    queue.failOnce();
    session.bodyChanged(() => 'kept');
    await session.flush();
    expect(errors).toEqual(['Browser storage is unavailable. Keep this window open until your changes are saved.']);
    expect(drafts).toEqual([true]);
    await session.flush();
    expect(queue.entries[0].data.body).toBe('kept');
    expect(drafts).toEqual([true, false]);
  });

  test("the service's merged copy replaces the editor's only while the editor holds nothing unsaved", async () => {
    const queue = fakeQueue();
    const timers = new ManualTimers();
    const session = new NoteSession({ ...baseNote, body: 'a', revision: 2 }, queue, { onDraft: () => {}, onSaved: () => {}, onError: () => {} }, timers);
    expect(session.adopt({ ...baseNote, body: 'a\nmerged', revision: 4 })).toBe(true);
    expect([session.current.body, session.current.revision]).toEqual(['a\nmerged', 4]);
    session.bodyChanged(() => 'typing');
    expect(session.adopt({ ...baseNote, body: 'other', revision: 5 })).toBe(false);
    expect([session.current.body, session.current.revision]).toEqual(['a\nmerged', 5]);
    expect(session.adopt({ ...baseNote, id: 'elsewhere', body: 'x' })).toBe(false);
  });
});
