import { afterEach, describe, expect, test, vi } from 'vitest';
import { installDesktopLibrary, type DesktopLibrary } from '../library';
import type { Changes, PendingEntry, PendingState } from './changes';
import { WorkspaceModel } from './model.svelte';
import type { NoteSummary } from './types';

const W = 'us-west-2:team';
const note = (id: string, over: Partial<NoteSummary> = {}): NoteSummary => ({
  id, workspace_id: W, title: id, collection_id: null, parent_id: null, kind: 'markdown', pinned: false,
  deleted_at: null, created_at: '2030-01-01T00:00:00Z', updated_at: `2030-01-0${id.length}T00:00:00Z`, revision: 1, ...over,
});

function world(listed: NoteSummary[], role = 'editor') {
  let state: PendingState = { actor: 'me', items: [], offline: false };
  const listeners = new Set<(s: PendingState) => void>();
  const asked: string[] = [];
  const changes = {
    state: () => state,
    subscribe: (l: (s: PendingState) => void) => (listeners.add(l), l(state), () => listeners.delete(l)),
  } as unknown as Changes;
  const request = async <T>(path: string): Promise<T> => {
    asked.push(path);
    if (path === '/workspaces') return { items: [{ id: W, name: 'Team', kind: 'team', role }] } as T;
    if (path.endsWith('/collections')) return { items: [] } as T;
    if (path.endsWith('/home')) return note('home', { system_role: 'workspace-root' }) as T;
    return { items: listed, cursor: null } as T;
  };
  const model = new WorkspaceModel({ request, changes });
  const publish = (items: PendingEntry[]) => {
    state = { ...state, items };
    for (const l of listeners) l(state);
  };
  return { model, asked, publish };
}

describe('workspace model', () => {
  test('a viewer cannot edit; the list, the home note and pending changes come together', async () => {
    const { model, publish } = world([note('a'), note('home', { system_role: 'workspace-root' })], 'viewer');
    const stop = model.follow();
    await model.loadWorkspaces();
    await model.show(W, { view: 'all' });
    expect(model.canEdit).toBe(false);
    expect(model.home?.id).toBe('home');
    expect(model.notes.map((n) => n.id)).toEqual(['a']);
    publish([{ key: 'k', workspace: W, command: { kind: 'create-note', id: 'new', data: {} }, optimistic: note('new'), status: 'pending', error: null }]);
    expect(model.notes.map((n) => [n.id, n.pending])).toEqual([['new', 'pending'], ['a', null]]);
    stop();
  });

  test('a synced item is laid over the list at once, and refreshes triggered together read once', async () => {
    const { model, asked } = world([note('a')]);
    await model.show(W, { view: 'starred' });
    model.synced({ workspace: W, kind: 'update-note', value: note('a', { pinned: true, title: 'Renamed' }) });
    expect(model.notes.map((n) => n.title)).toEqual(['Renamed']);
    model.synced({ workspace: 'elsewhere', kind: 'update-note', value: note('b', { pinned: true }) });
    expect(model.notes).toHaveLength(1);
    const before = asked.filter((p) => p.includes('/pages')).length;
    await Promise.all([model.refresh(), model.refresh(), model.refresh()]);
    expect(asked.filter((p) => p.includes('/pages')).length - before).toBeLessThanOrEqual(2);
  });

  test('a first load shows its first page before it reads the next, after the screen is drawn', async () => {
    vi.useFakeTimers();
    try {
      const { model } = world([]);
      const asked: string[] = [];
      const pages: Record<string, { items: NoteSummary[]; cursor: string | null }> = {
        '': { items: [note('a'), note('b')], cursor: 'c1' },
        c1: { items: [note('c')], cursor: null },
      };
      const paged = new WorkspaceModel({
        request: async <T,>(path: string): Promise<T> => {
          asked.push(path);
          if (!path.includes('/pages?')) return { items: [] } as T;
          return pages[new URL(path, 'http://x').searchParams.get('cursor') ?? ''] as T;
        },
        changes: (model as unknown as { deps: { changes: Changes } }).deps.changes,
      });
      // Promise steps only: no timer runs in between.
      const settle = async () => {
        for (let i = 0; i < 50; i++) await Promise.resolve();
      };
      const shown = paged.show(W, { view: 'all' });
      await settle();
      expect(paged.notes.map((n) => n.id).sort()).toEqual(['a', 'b']);
      expect(asked.filter((p) => p.includes('cursor='))).toEqual([]);
      // The frame is drawn (a task after the next animation frame): the next page follows.
      await vi.runAllTimersAsync();
      await shown;
      expect(asked.filter((p) => p.includes('cursor='))).toHaveLength(1);
      expect(paged.notes.map((n) => n.id).sort()).toEqual(['a', 'b', 'c']);
      // A refresh reads every page without waiting for a frame.
      const refreshed = paged.refresh();
      await settle();
      expect(asked.filter((p) => p.includes('cursor='))).toHaveLength(2);
      await refreshed;
    } finally {
      vi.useRealTimers();
    }
  });

  describe('search while the library is still indexing', () => {
    afterEach(() => installDesktopLibrary(null));

    test('the titles of the list on screen stand in, and every stored find shows once the index is complete', async () => {
      const { model } = world([note('a', { title: 'Harbour lights' }), note('b', { title: 'Meadow' })]);
      await model.show(W, { view: 'all' });
      let finish!: () => void;
      const complete = new Promise<void>((resolve) => (finish = resolve));
      let indexed = [note('c', { title: 'Indexed already' })];
      installDesktopLibrary({
        searchIndexed: () => ({ items: indexed, complete }),
        searchNotes: async () => indexed,
        prepareSearch: () => {},
      } as unknown as DesktopLibrary);
      await model.search('harb');
      // The service's search (the world's list answer) adds its finds after the library's.
      expect(model.searchResults?.slice(0, 2).map((n) => n.id)).toEqual(['c', 'a']);
      indexed = [note('d', { title: 'Body holds harbour' }), note('c', { title: 'Indexed already' })];
      finish();
      await complete;
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(model.searchResults?.slice(0, 3).map((n) => n.id)).toEqual(['d', 'c', 'a']);
      // A query typed since is not overwritten by the earlier one's late finds.
      await model.searchLocal('');
      expect(model.searchResults).toBeNull();
    });
  });
});
