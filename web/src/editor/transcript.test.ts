import { describe, expect, it } from 'vitest';
import { listenForTranscripts } from './transcript';

function editor(over: { writable?: boolean; saved?: boolean; revision?: number; fails?: boolean } = {}) {
  const win = new EventTarget();
  const appended: string[] = [];
  const stop = listenForTranscripts(win, {
    id: 'n1',
    writable: () => over.writable ?? true,
    append: (text) => (appended.push(text), true),
    store: async () => {
      if (over.fails) throw new Error('disk');
      return { saved: over.saved ?? true, revision: over.revision };
    },
  });
  const offer = (detail: Record<string, unknown>) => (win.dispatchEvent(new CustomEvent('pindral-transcript', { detail })), detail);
  const save = (detail: Record<string, unknown>) => (win.dispatchEvent(new CustomEvent('pindral-transcript-save', { detail })), detail);
  return { appended, offer, save, stop };
}

describe('the editor taking a transcript', () => {
  it('takes chunks for its own note only, while it can write, and only well-formed ones', () => {
    const e = editor();
    expect(e.offer({ id: 'n1', text: 'a', taken: false }).taken).toBe(true);
    for (const detail of [{ id: 'n2', text: 'b', taken: false }, { id: 'n1', text: 7, taken: false }, { id: 'n1', text: 'c', taken: true }]) {
      e.offer(detail);
    }
    e.stop();
    e.offer({ id: 'n1', text: 'd', taken: false });
    expect(e.appended).toEqual(['a']);
    const readOnly = editor({ writable: false });
    expect(readOnly.offer({ id: 'n1', text: 'a', taken: false }).taken).toBe(false);
  });

  it('answers a save request with whether it stored, and the revision when it did', async () => {
    const stored = editor({ revision: 9 }).save({ id: 'n1', confirm: true });
    expect(await (stored.saved as Promise<boolean>)).toBe(true);
    expect(stored.revision).toBe(9);
    for (const over of [{ saved: false, revision: 9 }, { fails: true }]) {
      const failed = editor(over).save({ id: 'n1', confirm: true });
      expect(await (failed.saved as Promise<boolean>)).toBe(false);
      expect(failed.revision).toBeUndefined();
    }
    expect(editor().save({ id: 'other' }).saved).toBeUndefined();
  });
});
