// The change queue against the real local service: what the queue sends is what the service
// applies, conflicts merge through the service's own answers, and refusals block.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { requestMessages } from '../net/errors';
import type { ServiceClient } from '../net/request';
import { startLocalService, type LocalService } from '../testing/local-service';
import { ChangeQueue } from './queue';
import { noSealer, openChangeStore } from './store';
import type { FolderItem, NoteItem, SyncState } from './types';

let service: LocalService;

beforeAll(async () => {
  service = await startLocalService();
}, 60_000);

afterAll(() => service?.stop());

async function account() {
  const user = await service.signUp();
  const client = service.client(user);
  const state = { online: false };
  const events: { name: string; detail: unknown }[] = [];
  const target = new EventTarget();
  target.addEventListener('pindral-mutation-synced', (e) => events.push({ name: e.type, detail: (e as CustomEvent).detail }));
  const queue = new ChangeQueue({
    apiOrigin: service.origin,
    identityRegion: 'us-west-2',
    user: () => ({ id: user.id }),
    request: (p, m, b, o) => client.request(p, m, b, o),
    store: openChangeStore({ indexedDB: new IDBFactory(), local: null, sealer: noSealer, uuid: () => crypto.randomUUID() }),
    now: () => Date.now(),
    setTimer: (callback, ms) => {
      const timer = setTimeout(callback, ms);
      return () => clearTimeout(timer);
    },
    online: () => state.online,
    uuid: () => crypto.randomUUID(),
    events: target,
    saveText: async () => {},
  });
  await queue.activate();
  const ws = (path: string) => `/workspaces/${encodeURIComponent(user.workspace)}${path}`;
  return { user, client, queue, state, events, ws };
}

// Goes online and waits until no entry can be sent any more (all sent, or the rest blocked).
function online(a: { queue: ChangeQueue; state: { online: boolean } }): Promise<SyncState> {
  a.state.online = true;
  return new Promise((resolve) => {
    const stop = a.queue.subscribe((state) => {
      if (state.items.every((e) => e.status === 'blocked')) {
        queueMicrotask(() => stop());
        resolve(state);
      }
    });
    a.queue.handleOnline();
  });
}

const read = <T>(client: ServiceClient, path: string) => client.request<T>(path, 'GET', undefined, { fresh: true });

describe('the change queue against the local service', () => {
  it('offline changes of folders and notes all arrive, coalesced and in order', async () => {
    const a = await account();
    const folder = (await a.queue.change(a.user.workspace, 'create-folder', crypto.randomUUID(), { name: 'Projects', parent_id: null }, null)) as FolderItem;
    let note = (await a.queue.change(a.user.workspace, 'create-note', crypto.randomUUID(), { title: 'Plan', collection_id: folder.id }, null)) as NoteItem;
    for (const body of ['# Plan', '# Plan\n\n- one', '# Plan\n\n- one\n- two']) {
      note = (await a.queue.change(a.user.workspace, 'update-note', note.id, { body }, note)) as NoteItem;
    }
    const other = (await a.queue.change(a.user.workspace, 'create-note', crypto.randomUUID(), { title: 'Old' }, null)) as NoteItem;
    note = (await a.queue.change(a.user.workspace, 'update-note', note.id, { pinned: true }, note)) as NoteItem;
    await a.queue.change(a.user.workspace, 'update-note', other.id, { deleted_at: new Date().toISOString() }, other);
    await a.queue.change(a.user.workspace, 'rename-folder', folder.id, { name: 'Work' }, folder);
    expect(a.queue.current().items.map((e) => e.command.kind)).toEqual([
      'create-folder', 'create-note', 'create-note', 'update-note', 'update-note', 'rename-folder',
    ]);

    expect((await online(a)).items).toHaveLength(0);
    const saved = await read<NoteItem>(a.client, a.ws(`/notes/${note.id}`));
    expect([saved.title, saved.body, saved.collection_id, saved.pinned, saved.revision]).toEqual(['Plan', '# Plan\n\n- one\n- two', folder.id, true, 2]);
    expect((await read<NoteItem>(a.client, a.ws(`/notes/${other.id}`))).deleted_at).not.toBeNull();
    const folders = await read<{ items: FolderItem[] }>(a.client, a.ws('/collections'));
    expect(folders.items.map((f) => f.name)).toContain('Work');
    const synced = a.events.map((e) => (e.detail as { value: { id: string; revision: number } }).value);
    expect(synced.find((v) => v.id === note.id)?.revision).toBe(2);
  });

  it('merges a local line-3 edit with a line-10 edit made elsewhere meanwhile', async () => {
    const a = await account();
    const base = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join('\n');
    const note = (await a.client.request(a.ws('/mutations'), 'POST', {
      request_id: crypto.randomUUID(), created_at: new Date().toISOString(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'Shared', body: base },
    })) as NoteItem;
    await a.queue.change(a.user.workspace, 'update-note', note.id, { body: base.replace('line 3', 'line 3 (mine)') }, note);
    // Someone else saves first, through the service's own call.
    await a.client.request(a.ws(`/notes/${note.id}/content`), 'PATCH', { body: base.replace('line 10', 'line 10 (theirs)'), revision: note.revision });

    expect((await online(a)).items).toHaveLength(0);
    const merged = await read<NoteItem>(a.client, a.ws(`/notes/${note.id}`));
    expect(merged.body).toBe(base.replace('line 3', 'line 3 (mine)').replace('line 10', 'line 10 (theirs)'));
    expect(merged.revision).toBe(3);
  });

  it('a change the service refuses is blocked with its message; unrelated changes go on', async () => {
    const a = await account();
    const parent = (await a.queue.change(a.user.workspace, 'create-folder', crypto.randomUUID(), { name: 'Parent' }, null)) as FolderItem;
    expect((await online(a)).items).toHaveLength(0);
    a.state.online = false;
    const child = (await a.queue.change(a.user.workspace, 'create-folder', crypto.randomUUID(), { name: 'Child', parent_id: parent.id }, null)) as FolderItem;
    await a.queue.change(a.user.workspace, 'move-folder', parent.id, { parent_id: child.id }, parent);
    const unrelated = await a.queue.change(a.user.workspace, 'create-note', crypto.randomUUID(), { title: 'Unrelated' }, null);

    const state = await online(a);
    expect(state.items.map((e) => [e.command.kind, e.status, e.error])).toEqual([['move-folder', 'blocked', 'A folder cannot move into itself.']]);
    expect((await read<NoteItem>(a.client, a.ws(`/notes/${unrelated.id}`))).title).toBe('Unrelated');
    await expect(a.queue.waitForSync(a.user.workspace)).rejects.toThrow('Sync your pending changes before continuing.');
  });

  it('a change into another account’s workspace is blocked and changes nothing there', async () => {
    const a = await account();
    const b = await account();
    const theirs = (await b.client.request(b.ws('/mutations'), 'POST', {
      request_id: crypto.randomUUID(), created_at: new Date().toISOString(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'B’s note' },
    })) as NoteItem;
    await a.queue.change(b.user.workspace, 'update-note', theirs.id, { title: 'taken' }, theirs);
    await a.queue.change(a.user.workspace, 'update-note', theirs.id, { title: 'taken' }, theirs);
    const state = await online(a);
    expect(state.items.map((e) => [e.workspace, e.status, e.error])).toEqual([
      [b.user.workspace, 'blocked', requestMessages.workspaceGone],
      [a.user.workspace, 'blocked', 'Note not found.'],
    ]);
    expect((await read<NoteItem>(b.client, b.ws(`/notes/${theirs.id}`))).title).toBe('B’s note');
  });
});
