import { describe, expect, test } from 'vitest';
import type { PendingEntry } from './changes';
import { UnsavedReporter } from './unsaved';

const entry = (workspace: string, id: string): PendingEntry => ({
  key: id, workspace, command: { kind: 'update-note', id, data: {} }, optimistic: { id }, status: 'pending', error: null,
});

describe('SetUnsaved reporting', () => {
  test('marks the window while its own queued changes are pending and clears the mark when they are sent', async () => {
    const calls: boolean[] = [];
    const reporter = new UnsavedReporter({ SetUnsaved: async (flag) => void calls.push(flag) });
    // Another window's pending entry does not mark this one.
    reporter.pending([entry('w', 'other')]);
    reporter.queued('w', 'n1');
    reporter.pending([entry('w', 'other'), entry('w', 'n1')]);
    reporter.pending([entry('w', 'other'), entry('w', 'n1')]);
    reporter.pending([entry('w', 'other')]);
    expect(calls).toEqual([false, true, false]);
    // Sent and gone: a later entry of another window for the same id is not this window's.
    reporter.pending([entry('w', 'n1')]);
    expect(reporter.unsaved).toBe(false);
  });

  test('an editor draft not yet in the queue counts, and closing the view reports false', () => {
    const calls: boolean[] = [];
    const reporter = new UnsavedReporter({ SetUnsaved: async (flag) => void calls.push(flag) });
    reporter.draft(true);
    reporter.draft(false);
    reporter.draft(true);
    reporter.close();
    expect(calls).toEqual([true, false, true, false]);
  });

  test('without a host nothing is called and nothing fails', () => {
    const reporter = new UnsavedReporter(null);
    reporter.draft(true);
    expect(reporter.unsaved).toBe(true);
  });
});
