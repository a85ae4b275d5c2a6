import { describe, expect, test } from 'vitest';
import type { PendingEntry } from './changes';
import { folderTree, moveTargets, overlayFolders, overlayNotes } from './overlay';
import type { Folder, NoteSummary } from './types';

const W = 'us-west-2:me';
const note = (id: string, over: Partial<NoteSummary> = {}): NoteSummary => ({
  id, workspace_id: W, title: id, collection_id: null, parent_id: null, kind: 'markdown', pinned: false,
  deleted_at: null, created_at: '2030-01-01T00:00:00Z', updated_at: `2030-01-01T00:00:0${id.length}Z`, revision: 1, ...over,
});
const folder = (id: string, parent: string | null = null, over: Partial<Folder> = {}): Folder => ({
  id, workspace_id: W, name: id, parent_id: parent, revision: 1, created_at: '2030-01-01T00:00:00Z', ...over,
});
let seq = 0;
const entry = (kind: string, item: Record<string, unknown> & { id: string }, over: Partial<PendingEntry> = {}): PendingEntry => ({
  key: `k${++seq}`, workspace: W, command: { kind, id: item.id, data: {} }, optimistic: item, status: 'pending', error: null, ...over,
});

describe('pending changes over service lists', () => {
  test('the newest optimistic note replaces the listed one, and the view filter decides where it shows', () => {
    const listed = [note('a'), note('bb'), note('ccc')];
    const entries = [
      entry('update-note', note('a', { title: 'old' })),
      entry('update-note', note('a', { title: 'renamed', updated_at: '2031-01-01T00:00:00Z' })),
      entry('update-note', note('bb', { deleted_at: '2031-01-01T00:00:00Z' }), { status: 'blocked', error: 'nope' }),
      entry('create-note', note('new', { updated_at: undefined })),
      entry('delete-note', note('ccc')),
      entry('update-note', note('x', { workspace_id: 'team' }), { workspace: 'team' }),
    ];
    const all = overlayNotes(listed, entries, W, { view: 'all' });
    expect(all.map((n) => [n.id, n.title, n.pending])).toEqual([
      ['new', 'new', 'pending'],
      ['a', 'renamed', 'pending'],
    ]);
    expect(overlayNotes(listed, entries, W, { view: 'trash' }).map((n) => [n.id, n.pending])).toEqual([['bb', 'review']]);
    expect(overlayNotes(listed, [], W, { view: 'all' }).every((n) => n.pending === null)).toBe(true);
  });

  test('starred, trash and folder views each keep to their own notes; the home note is never listed', () => {
    const listed = [
      note('home', { system_role: 'workspace-root' }),
      note('star', { pinned: true }),
      note('gone', { deleted_at: '2030-02-01T00:00:00Z', pinned: true }),
      note('inf', { collection_id: 'f1' }),
    ];
    const ids = (source: Parameters<typeof overlayNotes>[3]) => overlayNotes(listed, [], W, source).map((n) => n.id).sort();
    expect(ids({ view: 'all' })).toEqual(['inf', 'star']);
    expect(ids({ view: 'starred' })).toEqual(['star']);
    expect(ids({ view: 'trash' })).toEqual(['gone']);
    expect(ids({ folder: 'f1' })).toEqual(['inf']);
    const moved = [entry('move-page', note('star', { pinned: true, collection_id: 'f1' }))];
    expect(overlayNotes(listed, moved, W, { folder: 'f1' }).map((n) => n.id).sort()).toEqual(['inf', 'star']);
  });

  test('folders: pending creations, renames and deletions show at once', () => {
    const listed = [folder('b'), folder('a')];
    const entries = [
      entry('create-folder', folder('c', 'a')),
      entry('rename-folder', folder('a', null, { name: 'z-renamed' })),
      entry('delete-folder', folder('b')),
    ];
    expect(overlayFolders(listed, entries, W).map((f) => f.name)).toEqual(['c', 'z-renamed']);
  });

  test('the folder tree puts children under parents and keeps orphans and cycles visible', () => {
    const rows = folderTree([folder('a'), folder('a1', 'a'), folder('a1x', 'a1'), folder('orphan', 'missing'), folder('p', 'q'), folder('q', 'p')]);
    expect(rows.map((r) => `${r.depth}:${r.folder.id}`)).toEqual(['0:a', '1:a1', '2:a1x', '0:orphan', '0:p', '1:q']);
    expect(moveTargets([folder('a'), folder('a1', 'a'), folder('a1x', 'a1'), folder('b')], 'a1').map((f) => f.id)).toEqual(['a', 'b']);
  });
});
