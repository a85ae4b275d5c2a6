import { describe, expect, test } from 'vitest';
import type { PendingEntry } from './changes';
import { folderTree, moveTargets, overlayFolders, overlayNotes, trashedFolders } from './overlay';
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

  test('a folder in the Trash takes its subfolders and notes along, and a restore brings back only what went with it', () => {
    const T = '2031-03-01T00:00:00.000Z';
    const earlier = '2031-02-01T00:00:00.000Z';
    const notes = [
      note('top', { collection_id: 'f' }),
      note('deep', { collection_id: 'f1' }),
      note('before', { collection_id: 'f', deleted_at: earlier }),
      note('elsewhere', { collection_id: 'g' }),
    ];
    const live = [folder('f'), folder('f1', 'f'), folder('g')];
    const view = (folders: Folder[], entries: PendingEntry[], source: Parameters<typeof overlayNotes>[3]) =>
      overlayNotes(notes, entries, W, source, folders).map((n) => n.id).sort();

    const trash = [entry('trash-folder', folder('f', null, { deleted_at: T }))];
    expect(overlayFolders(live, trash, W).map((f) => f.id)).toEqual(['g']);
    expect(trashedFolders(live, trash, W).map((f) => f.id)).toEqual(['f']);
    expect(view(live, trash, { view: 'all' })).toEqual(['elsewhere']);
    expect(view(live, trash, { view: 'trash' })).toEqual(['before', 'deep', 'top']);

    // The service's copy after the trip: everything under f carries T, "before" keeps its own time.
    const trashed = [folder('f', null, { deleted_at: T }), folder('f1', 'f', { deleted_at: T }), folder('g')];
    const inTrash = notes.map((n) => (n.collection_id === 'g' || n.deleted_at ? n : { ...n, deleted_at: T }));
    const restore = [entry('restore-folder', folder('f', null, { deleted_at: null }))];
    const after = (entries: PendingEntry[], source: Parameters<typeof overlayNotes>[3]) =>
      overlayNotes(inTrash, entries, W, source, trashed).map((n) => n.id).sort();
    expect(after(restore, { view: 'all' })).toEqual(['deep', 'elsewhere', 'top']);
    expect(after(restore, { view: 'trash' })).toEqual(['before']);
    expect(overlayFolders(trashed, restore, W).map((f) => f.id)).toEqual(['f', 'f1', 'g']);
    expect(trashedFolders(trashed, restore, W)).toEqual([]);

    // Deleting for good removes the trashed notes and the subtree; nothing else.
    const purge = [entry('delete-folder', folder('f', null, { deleted_at: T }))];
    expect(after(purge, { view: 'trash' })).toEqual([]);
    expect(after(purge, { view: 'all' })).toEqual(['elsewhere']);
    expect(trashedFolders(trashed, purge, W)).toEqual([]);
  });
});
