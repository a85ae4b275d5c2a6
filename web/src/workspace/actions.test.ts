import { describe, expect, test } from 'vitest';
import { homeRefusal, noteActions } from './actions';
import type { Changes } from './changes';
import type { Folder, NoteSummary } from './types';

const note = (over: Partial<NoteSummary> = {}): NoteSummary => ({
  id: 'n1', workspace_id: 'w', title: 'T', collection_id: null, parent_id: null, kind: 'markdown', pinned: false,
  deleted_at: null, created_at: '2030-01-01T00:00:00Z', revision: 3, ...over,
});
const folder: Folder = { id: 'f1', workspace_id: 'w', name: 'F', parent_id: null, revision: 2, created_at: '2030-01-01T00:00:00Z' };

function recordingQueue() {
  const calls: unknown[][] = [];
  const changes: Changes = {
    state: () => ({ actor: 'a', items: [], offline: false }),
    subscribe: () => () => {},
    change: async (...args) => (calls.push(['change', ...args]), {}),
    createLocalNote: async (...args) => (calls.push(['createLocalNote', ...args]), { ...note(), body: '' }),
    updateLocalNote: async (n, data) => (calls.push(['updateLocalNote', n.id, data]), { ...note(), body: '' }),
    createLocalFolder: async (...args) => (calls.push(['createLocalFolder', ...args]), folder),
    localNote: () => null,
  };
  return { changes, calls };
}

describe('note and folder commands', () => {
  test('each command becomes the queue change of its kind', async () => {
    const { changes, calls } = recordingQueue();
    const actions = noteActions(changes, () => Date.UTC(2031, 0, 2));
    const n = note();
    await actions.newNote('w', 'f1');
    await actions.rename(n, '  Renamed  ');
    await actions.move(n, 'f1');
    await actions.star(n, true);
    await actions.trash(n);
    await actions.restore(n);
    await actions.deleteForever(n);
    await actions.createFolder('w', ' Travel ', null);
    await actions.renameFolder(folder, 'Trips');
    await actions.moveFolder(folder, 'f0');
    await actions.trashFolder(folder);
    await actions.restoreFolder(folder);
    await actions.deleteFolderForever(folder);
    expect(calls).toEqual([
      ['createLocalNote', 'w', { title: '', body: '', kind: 'markdown', collection_id: 'f1' }],
      ['updateLocalNote', 'n1', { title: 'Renamed' }],
      ['change', 'w', 'move-page', 'n1', { collection_id: 'f1' }, n],
      ['updateLocalNote', 'n1', { pinned: true }],
      ['updateLocalNote', 'n1', { deleted_at: '2031-01-02T00:00:00.000Z' }],
      ['updateLocalNote', 'n1', { deleted_at: null }],
      ['change', 'w', 'delete-note', 'n1', {}, n],
      ['createLocalFolder', 'w', 'Travel', null],
      ['change', 'w', 'rename-folder', 'f1', { name: 'Trips' }, folder],
      ['change', 'w', 'move-folder', 'f1', { parent_id: 'f0' }, folder],
      ['change', 'w', 'trash-folder', 'f1', {}, folder],
      ['change', 'w', 'restore-folder', 'f1', {}, folder],
      ['change', 'w', 'delete-folder', 'f1', {}, folder],
    ]);
  });

  test('the home note cannot be moved, trashed or deleted, but can be edited and starred', async () => {
    const { changes, calls } = recordingQueue();
    const actions = noteActions(changes);
    const home = note({ system_role: 'workspace-root' });
    for (const run of [() => actions.move(home, 'f1'), () => actions.trash(home), () => actions.deleteForever(home)]) {
      await expect(run()).rejects.toThrow(homeRefusal);
    }
    expect(calls).toEqual([]);
    await actions.rename(home, 'Start here');
    await actions.star(home, true);
    expect(calls).toHaveLength(2);
    expect(homeRefusal).toBe('Workspace Home cannot be moved or trashed. Edit its content instead.');
  });
});
