import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it } from 'vitest';
import { APIError, ConnectionError, RateLimitError } from '../net/errors';
import { FakeService, VirtualClock, harness, settle, userA, userB, uuid, wsA } from '../testing/sync-harness';
import { mergeBodies } from './merge';
import { syncMessages } from './messages';
import { backoffMs, isRetryable, overlayPending, pendingItems, pendingMark } from './queue';
import type { NoteItem } from './types';

const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);

describe('three-way merge', () => {
  const base = lines(12).join('\n');
  const edit = (at: number, text: string) => lines(12).map((l, i) => (i === at - 1 ? text : l)).join('\n');

  it.each([
    ['line 3 here and line 10 there keeps both', edit(3, 'mine'), edit(10, 'theirs'), lines(12).map((l, i) => (i === 2 ? 'mine' : i === 9 ? 'theirs' : l)).join('\n')],
    ['both changing line 3 keeps the local body', edit(3, 'mine'), edit(3, 'theirs'), edit(3, 'mine')],
    ['only the service changed', base, edit(5, 'theirs'), edit(5, 'theirs')],
    ['only this side changed', edit(5, 'mine'), base, edit(5, 'mine')],
    ['the same change on both sides', edit(5, 'same'), edit(5, 'same'), edit(5, 'same')],
    ['an insertion here and a deletion there', base.replace('line 2', 'line 2\nnew'), lines(12).filter((l) => l !== 'line 11').join('\n'), lines(12).flatMap((l) => (l === 'line 2' ? [l, 'new'] : l === 'line 11' ? [] : [l])).join('\n')],
    ['adjacent changes of lines 4 and 5', edit(4, 'mine'), edit(5, 'theirs'), edit(4, 'mine').replace('line 5', 'theirs')],
  ])('%s', (_name, mine, theirs, expected) => {
    expect(mergeBodies(base, mine, theirs)).toBe(expected);
  });
});

describe('retry rules', () => {
  it('backs off 2 s, 4 s … up to 60 s, longer when the service asks', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 12].map((n) => backoffMs(n, new Error('x')))).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
    const limited = new RateLimitError(1_000_000 + 90_000, () => 1_000_000);
    expect(backoffMs(1, limited)).toBe(90_000);
  });

  it.each([
    [new ConnectionError(true), true],
    [new TypeError('Load failed'), true],
    [new DOMException('aborted', 'AbortError'), true],
    [new APIError('moved', 404, 'workspace_location_changed'), true],
    ...[408, 423, 429, 500, 502, 503, 504].map((s) => [new APIError('x', s), true] as [unknown, boolean]),
    ...[400, 401, 403, 404, 409, 413, 422].map((s) => [new APIError('x', s), false] as [unknown, boolean]),
  ])('%s retryable: %s', (error, retryable) => {
    expect(isRetryable(error)).toBe(retryable);
  });
});

describe('enqueuing', () => {
  it('typing in a new note before it reached the service makes one create-note entry with the latest text', async () => {
    const h = await harness();
    h.state.online = false;
    let note = (await h.queue.change(wsA, 'create-note', uuid(), { title: 'Plan' }, null)) as NoteItem;
    expect([note.revision, note.body, note.kind, note.pinned]).toEqual([0, '', 'markdown', false]);
    for (const text of ['H', 'He', 'Hello']) {
      note = (await h.queue.change(wsA, 'update-note', note.id, { body: text }, note)) as NoteItem;
    }
    const items = h.queue.current().items;
    expect(items).toHaveLength(1);
    expect(items[0].command.kind).toBe('create-note');
    expect(items[0].command.data).toEqual({ title: 'Plan', body: 'Hello' });
    expect([items[0].optimistic.revision, (items[0].optimistic as NoteItem).body]).toEqual([0, 'Hello']);
    expect(h.events.filter((e) => e.name === 'pindral-mutation-enqueued')).toHaveLength(4);
    expect(h.posted).toEqual(['changed', 'changed', 'changed', 'changed']);

    h.state.online = true;
    h.queue.handleOnline();
    await settle();
    expect(h.service.mutations.map((c) => c.kind)).toEqual(['create-note']);
    expect(h.service.notes.get(note.id)?.body).toBe('Hello');
    expect(h.queue.current().items).toHaveLength(0);
    const synced = h.events.find((e) => e.name === 'pindral-mutation-synced')?.detail as { value: NoteItem };
    expect([synced.value.revision, synced.value.body]).toEqual([1, 'Hello']);
  });

  it('a create-note that the next change trashes is not folded into it', async () => {
    const h = await harness();
    h.state.online = false;
    const note = (await h.queue.change(wsA, 'create-note', uuid(), { title: 'x' }, null)) as NoteItem;
    await h.queue.change(wsA, 'update-note', note.id, { deleted_at: '2030-01-01T00:00:00.000Z' }, note);
    expect(h.queue.current().items.map((e) => e.command.kind)).toEqual(['create-note', 'update-note']);
  });

  it('refuses to trash, move or delete the workspace home note, and changes without an account', async () => {
    const h = await harness();
    const home = h.service.seedNote({ id: uuid(), title: 'Home', system_role: 'workspace-root' });
    for (const [kind, data] of [
      ['update-note', { deleted_at: '2030-01-01T00:00:00.000Z' }],
      ['update-note', { parent_id: uuid() }],
      ['move-page', { position: 'b' }],
      ['delete-note', {}],
    ] as const) {
      await expect(h.queue.change(wsA, kind, home.id, data, home)).rejects.toThrow(syncMessages.home);
    }
    await h.queue.change(wsA, 'update-note', home.id, { body: 'still editable' }, home);
    h.state.user = null;
    await h.queue.activate();
    await expect(h.queue.change(wsA, 'create-note', uuid(), {}, null)).rejects.toThrow(syncMessages.signIn);
  });

  it('copies the data it is given, unless the caller hands it over', async () => {
    const h = await harness({ online: false });
    const drawing = h.service.seedNote({ id: uuid(), kind: 'drawing', title: 'Sketch' });
    const copied = { elements: [{ type: 'text', text: 'kept' }] };
    await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: copied }, drawing);
    copied.elements[0].text = 'changed later';
    expect(h.queue.localNote(wsA, drawing.id)?.local_scene).toEqual({ elements: [{ type: 'text', text: 'kept' }] });

    const other = h.service.seedNote({ id: uuid(), kind: 'drawing', title: 'Plan' });
    const handed = { elements: [{ type: 'text', text: 'handed' }] };
    const item = (await h.queue.change(wsA, 'save-drawing', other.id, { title: 'Plan', scene: handed }, other, { handOver: true })) as NoteItem;
    expect([item.body, h.queue.current().items[1].command.data.scene]).toEqual(['handed', handed]);
    expect(h.queue.current().items[1].command.data.scene).toBe(handed);
  });

  it("keeps a drawing's scene once per entry and shows it on the item; entries stored with a second copy still drain", async () => {
    const indexedDB = new IDBFactory();
    const h = await harness({ indexedDB, online: false });
    const drawing = h.service.seedNote({ id: uuid(), kind: 'drawing', title: 'Sketch' });
    const first = { elements: [{ type: 'text', text: 'one' }] };
    const second = { elements: [{ type: 'text', text: 'two' }, { type: 'rectangle' }] };
    let item = (await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: first }, drawing)) as NoteItem;
    item = (await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: second }, item)) as NoteItem;
    expect([item.body, item.local_scene]).toEqual(['two', second]);
    expect(item.local_scene).not.toBe(second);

    const [entry] = h.queue.current().items;
    expect(h.queue.current().items).toHaveLength(1);
    expect((entry.optimistic as NoteItem).local_scene).toEqual(second);
    const store = await h.env.store;
    const stored = (await store.get(entry.key))!;
    expect(stored.command.data.scene).toEqual(second);
    expect('local_scene' in stored.optimistic).toBe(false);
    // Another window reads the entry from the store and shows the same scene.
    const other = await harness({ indexedDB, online: false });
    expect(other.queue.localNote(wsA, drawing.id)?.local_scene).toEqual(second);

    // An entry written by an earlier version, with the scene in its item as well.
    const older = { ...stored, key: `${stored.actor}\nolder`, order: stored.order + 1, command: { ...stored.command, request_id: 'older', revision: 2 } };
    older.optimistic = { ...stored.optimistic, revision: 3, local_scene: { elements: [{ type: 'text', text: 'three' }] } };
    older.command.data = { ...stored.command.data, scene: older.optimistic.local_scene };
    await store.update(older.key, () => older);
    await h.queue.reload();
    expect(h.queue.localNote(wsA, drawing.id)?.local_scene).toEqual({ elements: [{ type: 'text', text: 'three' }] });

    h.state.online = true;
    h.queue.handleOnline();
    await settle();
    expect(h.service.mutations.map((c) => [c.kind, (c.data.scene as typeof first).elements.length])).toEqual([
      ['save-drawing', 2],
      ['save-drawing', 1],
    ]);
    expect(h.queue.current().items).toHaveLength(0);

    // A drawing saved while online goes out as the text written when it was queued.
    const third = { elements: [{ type: 'text', text: 'four' }] };
    await h.queue.change(wsA, 'save-drawing', drawing.id, { title: 'Sketch', scene: third }, item, { handOver: true });
    await settle();
    const sent = h.service.calls.at(-1)!;
    expect([sent.asText, (sent.body as { data: { scene: unknown } }).data.scene]).toEqual([true, third]);
  });

  it('stops at 512 entries and at 33,554,432 characters', async () => {
    const h = await harness();
    h.state.online = false;
    for (let i = 0; i < 512; i += 1) await h.queue.change(wsA, 'create-folder', uuid(), { name: `f${i}` }, null);
    await expect(h.queue.change(wsA, 'create-folder', uuid(), { name: 'one more' }, null)).rejects.toThrow(syncMessages.limit);

    const g = await harness();
    g.state.online = false;
    // An entry holds the body twice: in the command and in the optimistic item.
    await g.queue.change(wsA, 'create-note', uuid(), { body: 'x'.repeat(10_000_000) }, null);
    await expect(g.queue.change(wsA, 'create-note', uuid(), { body: 'y'.repeat(7_000_000) }, null)).rejects.toThrow(syncMessages.limit);
    expect(g.queue.current().items).toHaveLength(1);
  }, 30_000);
});

describe('sending', () => {
  it('a change made while the first is being sent is sent after it, on top of its revision', async () => {
    const h = await harness();
    h.service.holding = true;
    const created = (await h.queue.change(wsA, 'create-note', uuid(), { body: 'one' }, null)) as NoteItem;
    await settle();
    expect(h.queue.current().items[0].status).toBe('sending');
    const edited = (await h.queue.change(wsA, 'update-note', created.id, { body: 'two' }, created)) as NoteItem;
    expect(h.queue.current().items.map((e) => e.status)).toEqual(['sending', 'pending']);
    h.service.holding = false;
    h.service.release();
    await settle();
    // The second was based on the not yet created note (revision 0); it goes out on the service's 1.
    expect(h.service.mutations.map((c) => [c.kind, c.revision])).toEqual([
      ['create-note', undefined],
      ['update-note', 1],
    ]);
    expect([h.service.notes.get(created.id)?.body, h.service.notes.get(created.id)?.revision]).toEqual(['two', 2]);
    expect(h.events.filter((e) => e.name === 'pindral-mutation-synced')).toHaveLength(1);

    // An edit of an existing note while its first update is in flight.
    h.service.holding = true;
    const third = (await h.queue.change(wsA, 'update-note', created.id, { body: 'three' }, { ...edited, revision: 2 })) as NoteItem;
    await settle();
    await h.queue.change(wsA, 'update-note', created.id, { body: 'four' }, third);
    h.service.holding = false;
    h.service.release();
    await settle();
    expect(h.service.notes.get(created.id)?.body).toBe('four');
    expect(h.queue.current().items).toHaveLength(0);
  });

  it('a 503 waits 2 s after the first attempt, 4 s after the second, at most 60 s; a 400 blocks', async () => {
    const h = await harness();
    const attempts = () => h.service.mutations.length;
    h.service.failures = Array.from({ length: 8 }, () => new APIError('Pindral is busy.', 503));
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    await settle();
    expect(attempts()).toBe(1);
    for (const wait of [2000, 4000, 8000, 16000, 32000, 60000, 60000]) {
      const before = attempts();
      await h.clock.advance(wait - 1);
      expect(attempts()).toBe(before);
      await h.clock.advance(1);
      expect(attempts()).toBe(before + 1);
      expect(h.queue.current().items[0].error).toBe('Pindral is busy.');
    }
    h.service.failures = [new APIError('Folder names cannot be empty.', 400)];
    await h.clock.advance(60_000);
    const entry = h.queue.current().items[0];
    expect([entry.status, entry.error]).toEqual(['blocked', 'Folder names cannot be empty.']);
    const count = attempts();
    await h.clock.advance(3_600_000);
    expect(attempts()).toBe(count);

    await h.queue.retryPending();
    await settle();
    expect(h.queue.current().items).toHaveLength(0);
  });

  it('a rate-limit answer waits as long as the service asks', async () => {
    const h = await harness();
    h.service.failures = [new RateLimitError(h.clock.now + 30_000, () => h.clock.now)];
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    await settle();
    await h.clock.advance(29_999);
    expect(h.service.mutations).toHaveLength(1);
    await h.clock.advance(1);
    expect(h.service.mutations).toHaveLength(2);
  });

  it('a note changed on the service is merged and resent once with its revision', async () => {
    const h = await harness();
    const base = lines(12).join('\n');
    const note = h.service.seedNote({ id: uuid(), body: base, revision: 4 });
    h.state.online = false;
    await h.queue.change(wsA, 'update-note', note.id, { body: base.replace('line 3', 'mine') }, note);
    h.service.notes.set(note.id, { ...note, body: base.replace('line 10', 'theirs'), revision: 5 });
    h.state.online = true;
    h.queue.handleOnline();
    await settle();
    const [first, second] = h.service.mutations;
    expect([first.revision, second.revision]).toEqual([4, 5]);
    expect(second.request_id).not.toBe(first.request_id);
    expect(h.service.notes.get(note.id)?.body).toBe(base.replace('line 3', 'mine').replace('line 10', 'theirs'));
    expect(h.queue.current().items).toHaveLength(0);

    // Both sides changed line 3: the local body wins.
    const other = h.service.seedNote({ id: uuid(), body: base, revision: 1 });
    h.state.online = false;
    await h.queue.change(wsA, 'update-note', other.id, { body: base.replace('line 3', 'mine') }, other);
    h.service.notes.set(other.id, { ...other, body: base.replace('line 3', 'theirs'), revision: 2 });
    h.state.online = true;
    h.queue.handleOnline();
    await settle();
    expect(h.service.notes.get(other.id)?.body).toBe(base.replace('line 3', 'mine'));
  });

  it('a second conflict blocks the entry with the conflict message', async () => {
    const h = await harness();
    const note = h.service.seedNote({ id: uuid(), body: 'a', revision: 1 });
    const conflict = new (await import('../net/errors')).ConflictError();
    h.service.failures = [conflict, conflict];
    await h.queue.change(wsA, 'update-note', note.id, { body: 'b' }, note);
    await settle();
    const entry = h.queue.current().items[0];
    expect([entry.status, entry.error]).toEqual(['blocked', conflict.message]);
    expect(h.service.calls.filter((c) => c.method === 'GET')).toHaveLength(1);
  });

  it('a blocked folder creation holds back the notes inside it; other entries go on', async () => {
    const h = await harness();
    h.service.failures = [new APIError('Folder names cannot be empty.', 400)];
    const folder = await h.queue.change(wsA, 'create-folder', uuid(), { name: '' }, null);
    await settle();
    const inside = await h.queue.change(wsA, 'create-note', uuid(), { title: 'In it', collection_id: folder.id }, null);
    const elsewhere = await h.queue.change(wsA, 'create-note', uuid(), { title: 'Elsewhere' }, null);
    await settle();
    await h.clock.advance(120_000);
    expect(h.service.mutations.map((c) => c.id)).toEqual([folder.id, elsewhere.id]);
    expect(h.queue.current().items.map((e) => [e.command.id, e.status])).toEqual([
      [folder.id, 'blocked'],
      [inside.id, 'pending'],
    ]);
    expect(pendingMark(h.queue.current(), wsA, folder.id)).toBe('review');
    expect(pendingMark(h.queue.current(), wsA, inside.id)).toBe('pending');
    expect(pendingMark(h.queue.current(), wsA, elsewhere.id)).toBeNull();

    await expect(h.queue.discardPending(h.queue.current().items[0].key)).rejects.toThrow(syncMessages.folderHasNotes);
    await expect(h.queue.waitForSync(wsA)).rejects.toThrow(syncMessages.notSynced);
    await h.queue.retryPending();
    await settle();
    expect(h.queue.current().items).toHaveLength(0);
    expect(h.service.mutations.map((c) => c.id).slice(2)).toEqual([folder.id, inside.id]);
  });

  it('an entry left "sending" by a reloaded page is sent again, under the same request id', async () => {
    const indexedDB = new IDBFactory();
    const service = new FakeService();
    const clock = new VirtualClock();
    const other = await harness({ indexedDB, service, clock });
    const first = await harness({ indexedDB, service, clock });
    service.holding = true;
    const note = await first.queue.change(wsA, 'create-note', uuid(), { title: 'Draft' }, null);
    await settle();
    expect(first.queue.current().items[0].status).toBe('sending');
    // Another open window keeps away from an entry under a live lease...
    await other.queue.handleWake();
    await settle();
    expect(other.queue.current().items[0].status).toBe('sending');
    expect(service.mutations).toHaveLength(1);
    // ...until the lease runs out.
    await clock.advance(45_000);
    expect(service.mutations).toHaveLength(2);

    // The page reloads: the old page is gone, its send never answered.
    service.holding = false;
    const reloaded = await harness({ indexedDB, service, clock });
    await settle();
    expect(new Set(service.mutations.map((c) => c.request_id)).size).toBe(1);
    expect(service.mutations).toHaveLength(3);
    expect(service.notes.get(note.id)?.title).toBe('Draft');
    expect(reloaded.queue.current().items).toHaveLength(0);
    service.release();
  });

  it('each workspace sends one entry at a time, at most four at once', async () => {
    const h = await harness();
    h.service.holding = true;
    const workspaces = Array.from({ length: 6 }, (_, i) => `us-west-2:team-${i}`);
    for (const ws of workspaces) {
      await h.queue.change(ws, 'create-folder', uuid(), { name: 'a' }, null);
      await h.queue.change(ws, 'create-folder', uuid(), { name: 'b' }, null);
    }
    await settle();
    expect(h.service.mutations).toHaveLength(4);
    expect(new Set(h.service.calls.map((c) => c.path)).size).toBe(4);
    h.service.holding = false;
    h.service.release();
    await settle(200);
    expect(h.service.mutations).toHaveLength(12);
  });

  it('sends nothing of another account, and takes up its own queue when it signs in again', async () => {
    const indexedDB = new IDBFactory();
    const h = await harness({ indexedDB });
    h.state.online = false;
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'A' }, null);
    h.state.user = userB;
    await h.queue.activate();
    expect(h.queue.current().items).toHaveLength(0);
    h.state.online = true;
    h.queue.handleOnline();
    await settle();
    expect(h.service.mutations).toHaveLength(0);
    h.state.user = userA;
    await h.queue.activate();
    await settle();
    expect(h.service.mutations.map((c) => c.data.name)).toEqual(['A']);
  });
});

describe('waiting, discarding and downloading', () => {
  it('waitForSync settles once the item is sent, fails at once on a blocked entry and when offline', async () => {
    const h = await harness();
    h.service.failures = [new APIError('busy', 503)];
    const folder = await h.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    let done = false;
    const waiting = h.queue.waitForSync(wsA, folder.id).then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    await h.clock.advance(2000);
    await waiting;
    expect(done).toBe(true);

    h.service.failures = [new APIError('Refused.', 400)];
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'G' }, null);
    await settle();
    const started = h.clock.now;
    await expect(h.queue.waitForSync(wsA)).rejects.toThrow(syncMessages.notSynced);
    expect(h.clock.now).toBe(started);

    const g = await harness();
    g.state.online = false;
    await g.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    await expect(g.queue.waitForSync(wsA)).rejects.toThrow(syncMessages.notSynced);
  });

  it('waitForSync gives up after its limit and when the account changes', async () => {
    const h = await harness();
    h.service.holding = true;
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    const limited = h.queue.waitForSync(wsA, undefined, 1000).catch((e: Error) => e.message);
    await settle();
    await h.clock.advance(999);
    await settle();
    let early = '';
    void limited.then((m) => (early = m ?? ''));
    await settle();
    expect(early).toBe('');
    await h.clock.advance(1);
    expect(await limited).toBe(syncMessages.notSynced);
    const switching = h.queue.waitForSync(wsA).catch((e: Error) => e.message);
    await settle();
    h.state.user = userB;
    void h.queue.activate();
    await h.clock.advance(100);
    expect(await switching).toBe(syncMessages.accountChanged);
  });

  it('discarding drops the entry with the later changes of the item, the draft, and says so', async () => {
    const h = await harness();
    const note = h.service.seedNote({ id: uuid(), body: 'server' });
    h.state.online = false;
    const other = h.service.seedNote({ id: uuid() });
    const first = (await h.queue.change(wsA, 'update-note', note.id, { title: 'T' }, note)) as NoteItem;
    await h.queue.change(wsA, 'update-note', other.id, { title: 'other' }, other);
    await h.queue.change(wsA, 'update-note', note.id, { body: 'local' }, first);
    const draftKey = `pindral.cloud.draft:http://api.test:${userA}:${wsA}:${note.id}`;
    h.drafts.setItem(draftKey, 'draft');
    await h.queue.discardPending(h.queue.current().items[0].key);
    expect(h.queue.current().items.map((e) => e.command.id)).toEqual([other.id]);
    expect(h.drafts.getItem(draftKey)).toBeNull();
    expect(h.events.find((e) => e.name === 'pindral-pending-discarded')?.detail).toEqual({ workspace: wsA, id: note.id });
    await h.queue.discardPending('no such key');
    expect(h.queue.current().items).toHaveLength(1);
  });

  it('copies a blocked draft into the own workspace; a drawing without a body is refused', async () => {
    const h = await harness();
    h.state.online = false;
    const team = 'us-west-2:team-1';
    await h.queue.change(team, 'create-note', uuid(), { title: 'Plan', body: 'text' }, null);
    await h.queue.change(team, 'save-drawing', uuid(), { title: 'Sketch', scene: { elements: [{ type: 'text', text: 'hi' }] } }, null);
    const [note, drawing] = h.queue.current().items;
    expect(drawing.optimistic).toMatchObject({ kind: 'drawing', title: 'Sketch', body: 'hi' });
    const copy = (await h.queue.copyPending(note)) as NoteItem;
    expect([copy.workspace_id, copy.title, copy.body, copy.parent_id]).toEqual([wsA, 'Plan (copy)', 'text', null]);
    await expect(h.queue.copyPending(drawing)).rejects.toThrow(syncMessages.drawingDraft);
  });

  it('downloads the pending changes as one JSON file', async () => {
    const h = await harness();
    h.state.online = false;
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'F' }, null);
    await h.queue.downloadPending();
    expect(h.saved[0].name).toBe('Pindral-pending-changes.json');
    const file = JSON.parse(h.saved[0].text);
    expect([file.format, file.version, file.changes.length, file.changes[0].command.data]).toEqual([
      'pindral-pending-changes',
      1,
      1,
      { name: 'F' },
    ]);
    expect(h.saved[0].text).toContain('\n  "format"');
  });
});

describe('views', () => {
  it('lays the newest pending items over service lists', async () => {
    const h = await harness();
    h.state.online = false;
    const a = h.service.seedNote({ id: uuid(), title: 'A' });
    const b = h.service.seedNote({ id: uuid(), title: 'B' });
    const renamed = (await h.queue.change(wsA, 'update-note', a.id, { title: 'A1' }, a)) as NoteItem;
    await h.queue.change(wsA, 'update-note', a.id, { title: 'A2' }, renamed);
    const created = await h.queue.change(wsA, 'create-note', uuid(), { title: 'C' }, null);
    await h.queue.change(wsA, 'delete-note', b.id, {}, b);
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'Folder' }, null);
    const list = overlayPending([a, b], pendingItems(h.queue.current(), wsA, false));
    expect(list.map((n) => [n.id, n.title])).toEqual([
      [a.id, 'A2'],
      [created.id, 'C'],
    ]);
    expect([...pendingItems(h.queue.current(), wsA, true).values()].map((f) => f.name)).toEqual(['Folder']);
    expect(h.queue.localNote(wsA, a.id)?.title).toBe('A2');
    expect(h.queue.localNote(wsA, uuid())).toBeNull();
  });
});

describe('read cache', () => {
  it('answers for the current account while fresh, which marks the app offline', async () => {
    const h = await harness();
    const path = `/workspaces/${wsA}/notes`;
    await h.queue.rememberRead(path, { items: [1] }, userA);
    await h.queue.rememberRead(path, { items: ['other'] }, userB);
    expect(await h.queue.peekRead(path, userA)).toEqual({ items: [1] });
    expect(h.queue.current().offline).toBe(false);
    expect(await h.queue.cachedRead(path, userA)).toEqual({ items: [1] });
    expect(h.queue.current().offline).toBe(true);
    expect(await h.queue.cachedRead(path, userB)).toBeUndefined();
    await h.queue.rememberRead(path, { items: [2] }, userA);
    expect(h.queue.current().offline).toBe(false);
    await h.clock.advance(86_400_000);
    expect(await h.queue.cachedRead(path, userA)).toBeUndefined();

    await h.queue.rememberRead('/big', { text: 'x'.repeat(1_048_577) }, userA);
    expect(await h.queue.peekRead('/big', userA)).toBeUndefined();
    for (let i = 0; i < 65; i += 1) {
      await h.queue.rememberRead(`/p${i}`, i, userA);
      h.clock.now += 1;
    }
    expect(await h.queue.peekRead('/p0', userA)).toBeUndefined();
    expect(await h.queue.peekRead('/p64', userA)).toBe(64);
    await h.queue.clearReadCache(userA);
    expect(await h.queue.peekRead('/p64', userA)).toBeUndefined();
  });
});
