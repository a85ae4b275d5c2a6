import { describe, expect, it } from 'vitest';
import type { QueueEntry, SyncState } from '../sync/types';
import { unsyncedWhileCutOff } from './cut-off';

const entry = (id: string, extra: Partial<QueueEntry> = {}) =>
  ({ workspace: 'team', command: { kind: 'save-drawing', id }, status: 'pending', error: null, ...extra }) as unknown as QueueEntry;

describe('unsyncedWhileCutOff', () => {
  it.each([
    ['nothing pending, offline', [], true, false],
    ['pending while the service answers', [entry('b')], false, false],
    ['pending while offline', [entry('b')], true, true],
    ['pending after a failed send', [entry('b', { error: 'Service unavailable', attempts: 2 })], false, true],
    ['blocked', [entry('b', { status: 'blocked', error: 'Refused' })], false, true],
    ['only another drawing pending, offline', [entry('other')], true, false],
    ['the same id in another workspace, offline', [{ ...entry('b'), workspace: 'personal' }], true, false],
  ])('%s', (_name, items, offline, expected) => {
    const state: SyncState = { actor: 'me', items: items as QueueEntry[], offline };
    expect(unsyncedWhileCutOff(state, 'team', 'b')).toBe(expected);
  });
});
