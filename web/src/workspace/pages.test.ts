import { describe, expect, test, vi } from 'vitest';
import type { PendingEntry } from './changes';
import { levelPath, overlayLevel, pageMoveTargets, readLevel } from './pages';
import type { NoteSummary } from './types';

const W = 'us-west-2:me';
const page = (id: string, parent: string | null, over: Partial<NoteSummary> = {}): NoteSummary => ({
  id, workspace_id: W, title: id, collection_id: null, parent_id: parent, kind: 'markdown', pinned: false,
  deleted_at: null, created_at: '2030-01-01T00:00:00Z', revision: 1, position: `p-${id}`, ...over,
});
let seq = 0;
const entry = (kind: string, item: NoteSummary, workspace = W): PendingEntry => ({
  key: `k${++seq}`, workspace, command: { kind, id: item.id, data: {} }, optimistic: item as PendingEntry['optimistic'], status: 'pending', error: null,
});

describe('a level of the page tree with pending changes laid over it', () => {
  test('moves leave and join levels, new child pages join, trashed, deleted and home notes stay out', () => {
    const top = [page('a', null), page('b', null), page('home', null, { system_role: 'workspace-root', position: '' })];
    const underA = [page('a1', 'a'), page('a2', 'a')];
    const entries = [
      entry('move-page', page('b', 'a')), // b moves under a
      entry('move-page', page('a2', null, { position: 'p-0' })), // a2 moves to the top
      entry('create-note', page('new', 'a', { position: '' })), // a new child of a
      entry('update-note', page('a1', 'a', { deleted_at: '2031-01-01T00:00:00Z' })),
      entry('delete-note', page('gone', 'a')),
      entry('create-folder', page('folder-item', null)),
      entry('create-note', page('elsewhere', null), 'team'),
    ];
    expect(overlayLevel(top, entries, W, null).map((n) => n.id)).toEqual(['a2', 'a']);
    expect(overlayLevel(underA, entries, W, 'a').map((n) => n.id)).toEqual(['new', 'b']);
    // Without pending changes the service's order (position, then id) stands.
    expect(overlayLevel([page('z', null, { position: 'x' }), page('y', null, { position: 'x' })], [], W, null).map((n) => n.id)).toEqual(['y', 'z']);
  });

  test('a page may move under any loaded page except itself, its descendants and the home note', () => {
    const levels = new Map<string | null, NoteSummary[]>([
      [null, [page('a', null), page('b', null), page('home', null, { system_role: 'workspace-root' })]],
      ['a', [page('a1', 'a')]],
      ['a1', [page('a11', 'a1')]],
      // a cycle in what was read must not hang the walk
      ['b', [page('a', 'b')]],
    ]);
    expect(pageMoveTargets(levels, 'a').map((n) => n.id)).toEqual(['b']);
    expect(pageMoveTargets(levels, 'a1').map((n) => n.id)).toEqual(['a', 'b']);
    expect(pageMoveTargets(levels, 'b').map((n) => n.id)).toEqual([]);
  });
});

describe('reading the tree', () => {
  test('a level follows cursors to its end, once per cursor, in the kept list form', async () => {
    const asked: string[] = [];
    const answers: Record<string, { items: NoteSummary[]; cursor: string | null }> = {
      '': { items: [page('a', 'p')], cursor: 'c1' },
      c1: { items: [page('b', 'p')], cursor: 'c2' },
      c2: { items: [page('c', 'p')], cursor: 'c1' }, // a service repeating a cursor
    };
    const request = async <T,>(path: string): Promise<T> => {
      asked.push(path);
      return answers[new URL(path, 'http://x').searchParams.get('cursor') ?? ''] as T;
    };
    // Each further page waits for its turn (a note being opened goes first).
    const turns: (() => void)[] = [];
    const reading = readLevel(request, 'team/1', 'p', () => new Promise<void>((resolve) => turns.push(resolve)));
    await vi.waitFor(() => expect(turns).toHaveLength(1));
    expect(asked).toHaveLength(1);
    turns.shift()!();
    await vi.waitFor(() => expect(turns).toHaveLength(1));
    expect(asked).toHaveLength(2);
    turns.shift()!();
    const items = await reading;
    expect(items.map((n) => n.id)).toEqual(['a', 'b', 'c']);
    expect(asked[0]).toBe('/workspaces/team%2F1/pages?parent=p&view=');
    expect(asked).toHaveLength(3);
    expect(levelPath(W, null)).toBe(`/workspaces/${encodeURIComponent(W)}/pages?parent=&view=`);
  });
});
