// The change queue: every change of a note, drawing or folder becomes an entry of the signed-in
// account's queue in the change store, is shown at once as its optimistic item, and is sent to the
// service in the background, one entry per workspace at a time, with leases, back-off and a
// three-way merge when the note changed elsewhere meanwhile. Several windows share the store; a
// broadcast message wakes the others after a change.
//
// Everything runs on the page's thread. Time and timers are injected, so tests run on a virtual
// clock.
import { ConflictError, ConnectionError, RateLimitError } from '../net/errors';
import { mergeBodies } from './merge';
import { StorageUnavailableError, syncMessages } from './messages';
import { commandJson, entryLength, type ChangeStore } from './store';
import { utf8Length } from '../secure/records';
import {
  isFolderKind,
  type Command,
  type CommandKind,
  type FolderItem,
  type Item,
  type NoteItem,
  type PendingMark,
  type QueueEntry,
  type SyncState,
} from './types';

export const maxEntries = 512;
export const maxQueueChars = 33_554_432;
export const leaseMs = 45_000;
export const parallelSends = 4;
export const pollMs = 100;
export const readCacheLifeMs = 86_400_000;
export const maxReadValueBytes = 1_048_576;
export const readCacheLimits = { records: 64, bytes: 4_194_304 };
export const pendingChangesFile = 'Pindral-pending-changes.json';
export const channelName = 'pindral-background-sync';
export const homeRole = 'workspace-root';

/** Window events of the queue. */
export const queueEvents = {
  enqueued: 'pindral-mutation-enqueued',
  storageChanged: 'pindral-storage-changed',
  collaborationSynced: 'pindral-collaboration-synced',
  synced: 'pindral-mutation-synced',
  discarded: 'pindral-pending-discarded',
  storageError: 'pindral-local-storage-error',
} as const;

const retryableStatuses = new Set([408, 423, 429, 500, 502, 503, 504]);
const coalescingKinds = new Set<CommandKind>(['update-note', 'rename-folder', 'save-drawing', 'collaboration']);
const mergingKinds = new Set<CommandKind>(['update-note', 'save-drawing', 'move-page']);
const creatingKinds = new Set<CommandKind>(['create-note', 'create-folder']);

export interface ChangeOptions {
  /** The data is the queue's from now on and is kept as it is, not copied. */
  handOver?: boolean;
}

export interface RequestFunction {
  <T = unknown>(path: string, method?: string, body?: unknown, options?: { fresh?: boolean; signal?: AbortSignal; json?: string }): Promise<T>;
}

export interface QueueEnvironment {
  apiOrigin: string;
  identityRegion: string;
  /** The signed-in account, read afresh at every step. */
  user(): { id: string } | null;
  /** The request helper. */
  request: RequestFunction;
  store: Promise<ChangeStore>;
  now(): number;
  /** Runs the callback once after `ms`; the returned function cancels it. */
  setTimer(callback: () => void, ms: number): () => void;
  online(): boolean;
  uuid(): string;
  /** Window events go here. */
  events: Pick<EventTarget, 'dispatchEvent'>;
  /** The broadcast channel to the other windows, when there is one. */
  channel?: Pick<BroadcastChannel, 'postMessage'> | null;
  /** Local storage, where the editors keep drafts that a discard removes. */
  drafts?: Pick<Storage, 'removeItem'> | null;
  /** Hands the pending-changes file to the user (the host's export, or a download). */
  saveText(name: string, text: string): Promise<void>;
}

function clone<T>(value: T): T {
  return structuredClone(value);
}

function actorOf(apiOrigin: string, userId: string): string {
  return JSON.stringify([apiOrigin, userId]);
}

function isAbort(error: unknown): boolean {
  return error instanceof Error && error.name === 'AbortError';
}

function statusOf(error: unknown): number | undefined {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === 'number' ? status : undefined;
}

/** Whether a failed send is tried again later (else the entry is blocked). */
export function isRetryable(error: unknown): boolean {
  if ((error as { code?: unknown } | null)?.code === 'workspace_location_changed') return true;
  if (isAbort(error) || error instanceof ConnectionError || error instanceof TypeError || error instanceof RateLimitError) return true;
  const status = statusOf(error);
  return status !== undefined && retryableStatuses.has(status);
}

/** The wait before the next attempt, after `attempts` attempts. */
export function backoffMs(attempts: number, error: unknown): number {
  const retryAfter = error instanceof RateLimitError ? error.retryAfter : 0;
  return Math.max(retryAfter * 1000, Math.min(60_000, 1000 * 2 ** Math.min(attempts, 6)));
}

function messageOf(error: unknown): string {
  return error instanceof Error && error.message !== '' ? error.message : String(error);
}

function trashes(data: Record<string, unknown>): boolean {
  return data.deleted_at !== undefined && data.deleted_at !== null;
}

// The items an entry depends on besides its own: its parent page or folder and its folder.
function referencesOf(entry: QueueEntry): string[] {
  const refs: string[] = [];
  for (const source of [entry.command.data, entry.optimistic as Record<string, unknown>]) {
    for (const field of ['parent_id', 'collection_id']) {
      const value = source[field];
      if (typeof value === 'string' && value !== '') refs.push(value);
    }
  }
  return refs;
}

function lastOf<T>(list: readonly T[], test: (item: T) => boolean): T | undefined {
  for (let i = list.length - 1; i >= 0; i -= 1) if (test(list[i])) return list[i];
  return undefined;
}

function drawingText(scene: unknown): string {
  const elements = (scene as { elements?: unknown } | null)?.elements;
  if (!Array.isArray(elements)) return '';
  return elements
    .filter((e) => e && e.type === 'text' && !e.isDeleted && typeof e.text === 'string')
    .map((e) => e.text as string)
    .join('\n');
}

// A drawing's optimistic item shows the scene its entry sends. The entry keeps that scene once, in
// its command; the item is stored without it and gets it back, shared, when the queue reads the
// entry. (Entries stored before this kept a copy in the item, which is used as it is.)
function withoutLocalScene(entry: QueueEntry): QueueEntry {
  if (entry.command.kind !== 'save-drawing' || !('scene' in entry.command.data) || !('local_scene' in entry.optimistic)) return entry;
  const { local_scene: _scene, ...optimistic } = entry.optimistic as NoteItem;
  void _scene;
  return { ...entry, optimistic };
}

function withLocalScene(entry: QueueEntry): QueueEntry {
  if (entry.command.kind !== 'save-drawing' || !('scene' in entry.command.data) || 'local_scene' in entry.optimistic) return entry;
  return { ...entry, optimistic: { ...entry.optimistic, local_scene: entry.command.data.scene } };
}

// An item handed out of the queue: a copy, except a drawing's scene, which is shared with the
// entry and read only (it is the largest part by far, and nothing changes a scene in place).
function handedOut(item: Item): Item {
  if (!('local_scene' in item)) return clone(item);
  const { local_scene: scene, ...rest } = item as NoteItem;
  return { ...clone(rest), local_scene: scene } as NoteItem;
}

export class ChangeQueue {
  private store: ChangeStore | null = null;
  private actor: string | null = null;
  private userId: string | null = null;
  private readonly entries = new Map<string, QueueEntry>();
  private inOrder: QueueEntry[] | null = null;
  private readonly sizes = new Map<string, number>();
  private totalChars = 0;
  private readOffline = false;
  private counter = 0;
  private generation = 0;
  private ready: Promise<void> = Promise.resolve();
  private running = false;
  private rerun = false;
  private cancelTimer: (() => void) | null = null;
  private readonly inflight = new Map<string, AbortController>();
  private readonly listeners = new Set<(state: SyncState) => void>();
  private state: SyncState = { actor: null, items: [], offline: false };

  constructor(private readonly env: QueueEnvironment) {}

  // --- State ---------------------------------------------------------------------------------------

  /** The published state; the listener is called at once and after every change. */
  subscribe(listener: (state: SyncState) => void): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }

  /** A new item identifier. */
  newId(): string {
    return this.env.uuid();
  }

  current(): SyncState {
    return this.state;
  }

  // The entries in order, kept until the next change of the entries (callers never mutate it).
  private ordered(): QueueEntry[] {
    this.inOrder ??= Object.freeze([...this.entries.values()].sort((a, b) => a.order - b.order)) as QueueEntry[];
    return this.inOrder;
  }

  private publish(): void {
    this.state = Object.freeze({
      actor: this.actor,
      items: this.ordered(),
      offline: !this.env.online() || this.readOffline,
    });
    for (const listener of [...this.listeners]) listener(this.state);
  }

  // `size` is the entry's stored length when the caller has just measured it; otherwise it comes
  // from the length kept for the entry's change (an entry whose state changed is not written out).
  private remember(entry: QueueEntry, size = entryLength(entry)): void {
    this.forget(entry.key);
    if (entry.actor !== this.actor) return;
    this.entries.set(entry.key, withLocalScene(entry));
    this.inOrder = null;
    this.sizes.set(entry.key, size);
    this.totalChars += size;
  }

  private forget(key: string): void {
    this.inOrder = null;
    this.totalChars -= this.sizes.get(key) ?? 0;
    this.sizes.delete(key);
    this.entries.delete(key);
  }

  private replaceAll(list: QueueEntry[]): void {
    this.entries.clear();
    this.inOrder = null;
    this.sizes.clear();
    this.totalChars = 0;
    for (const entry of list) this.remember(entry);
  }

  private notifyOthers(): void {
    try {
      this.env.channel?.postMessage('changed');
    } catch {
      // A closed channel only means the other windows learn of the change on their next run.
    }
  }

  private emit(name: string, detail?: unknown): void {
    this.env.events.dispatchEvent(new CustomEvent(name, { detail }));
  }

  private reportStorageError(error: unknown): void {
    this.emit(queueEvents.storageError, { error });
  }

  private async openStore(): Promise<ChangeStore> {
    this.store ??= await this.env.store;
    return this.store;
  }

  // --- Activation ----------------------------------------------------------------------------------

  /**
   * Makes the signed-in account's queue the current one (at page start and after every change of
   * account): sends in flight are aborted, entries left "sending" by a closed page go back to
   * "pending", and the worker starts.
   */
  activate(): Promise<void> {
    for (const controller of this.inflight.values()) controller.abort();
    this.inflight.clear();
    this.stopTimer();
    const user = this.env.user();
    const actor = user ? actorOf(this.env.apiOrigin, user.id) : null;
    if (actor !== this.actor) this.readOffline = false;
    this.actor = actor;
    this.userId = user?.id ?? null;
    this.generation += 1;
    const generation = this.generation;
    this.replaceAll([]);
    const activation = (async () => {
      const store = await this.openStore();
      if (actor === null) return;
      const list = await store.list(actor);
      for (const entry of list) {
        if (entry.status !== 'sending') continue;
        await store.update(entry.key, (now) =>
          now && now.status === 'sending' ? { ...now, status: 'pending', retry_at: 0, lease_until: 0 } : undefined,
        );
      }
      if (generation !== this.generation) return;
      this.replaceAll(await store.list(actor));
    })();
    this.ready = activation;
    return activation.then(
      () => {
        if (generation !== this.generation) return;
        this.publish();
        this.startWorker();
      },
      (error: unknown) => {
        if (generation === this.generation) this.publish();
        throw error instanceof StorageUnavailableError ? error : new StorageUnavailableError(error);
      },
    );
  }

  /** Settles once the current account's queue is active. */
  async initialize(): Promise<void> {
    for (;;) {
      const generation = this.generation;
      try {
        await this.ready;
      } catch (error) {
        throw error instanceof StorageUnavailableError ? error : new StorageUnavailableError(error);
      }
      if (generation === this.generation) return;
    }
  }

  /** Reads the account's entries again (another window changed them). */
  async reload(): Promise<void> {
    const actor = this.actor;
    const generation = this.generation;
    if (actor === null) return;
    try {
      await this.initialize();
      const list = await (await this.openStore()).list(actor);
      if (generation !== this.generation) return;
      this.replaceAll(list);
      this.publish();
    } catch (error) {
      this.reportStorageError(error);
    }
  }

  // --- Enqueuing -----------------------------------------------------------------------------------

  private optimisticItem(workspace: string, kind: CommandKind, id: string, data: Record<string, unknown>, before: Item | null): Item {
    const now = new Date(this.env.now()).toISOString();
    const revision = before ? (typeof before.revision === 'number' ? before.revision : 0) + 1 : 0;
    if (isFolderKind(kind)) {
      const base: FolderItem = before
        ? (clone(before) as FolderItem)
        : { id, workspace_id: workspace, name: '', parent_id: null, created_at: now, revision: 0 };
      const fields: Record<string, unknown> = { ...data };
      if (kind === 'trash-folder') fields.deleted_at = now;
      if (kind === 'restore-folder') fields.deleted_at = null;
      if (kind === 'delete-folder') fields.purged = true;
      return { ...base, ...fields, updated_at: now, revision };
    }
    const base: NoteItem = before
      ? (clone(before) as NoteItem)
      : {
          id,
          workspace_id: workspace,
          title: '',
          body: '',
          collection_id: null,
          parent_id: null,
          kind: typeof data.kind === 'string' ? data.kind : 'markdown',
          pinned: false,
          deleted_at: null,
          created_at: now,
          position: '',
          child_count: 0,
          revision: 0,
        };
    if (kind === 'save-drawing') {
      const note: NoteItem = { ...base, kind: 'drawing', updated_at: now, revision };
      if (typeof data.title === 'string') note.title = data.title;
      if ('scene' in data) {
        note.body = drawingText(data.scene);
        // The scene itself is laid onto the item from the entry's command (withLocalScene).
        delete note.local_scene;
      }
      return note;
    }
    if (kind === 'collaboration') return { ...base, updated_at: now, revision };
    if (kind === 'delete-note') return { ...base, purged: true, updated_at: now, revision };
    return { ...base, ...clone(data), updated_at: now, revision };
  }

  private nextOrder(): number {
    this.counter = (this.counter + 1) % 1000;
    return this.env.now() * 1000 + this.counter;
  }

  /**
   * Queues one change and returns the item as it will look once the change is applied. The data
   * is copied, unless the caller hands it over (`handOver`: it never touches it again), as a
   * drawing's save does with the scene it has just read: a megabyte of elements not copied.
   */
  async change(
    workspace: string,
    kind: CommandKind,
    id: string,
    data: Record<string, unknown>,
    before?: Item | null,
    options: ChangeOptions = {},
  ): Promise<Item> {
    await this.initialize();
    const user = this.env.user();
    const actor = this.actor;
    if (!user || actor === null || actorOf(this.env.apiOrigin, user.id) !== actor) throw new Error(syncMessages.signIn);
    const prior = before ?? null;

    if (!isFolderKind(kind) && (prior as NoteItem | null)?.system_role === homeRole) {
      const note = prior as NoteItem;
      const moves =
        kind === 'move-page' ||
        ('parent_id' in data && data.parent_id !== note.parent_id) ||
        ('collection_id' in data && data.collection_id !== note.collection_id);
      if (moves || trashes(data) || kind === 'delete-note') throw new Error(syncMessages.home);
    }

    const command: Command = {
      request_id: this.env.uuid(),
      created_at: new Date(this.env.now()).toISOString(),
      kind,
      id,
      data: options.handOver ? { ...data } : clone(data),
    };
    if (prior) command.revision = typeof prior.revision === 'number' ? prior.revision : 0;
    const optimistic = this.optimisticItem(workspace, kind, id, data, prior);
    const entry: QueueEntry = {
      key: `${actor}\n${command.request_id}`,
      actor,
      workspace,
      command,
      optimistic,
      before: prior ? clone(prior) : null,
      order: this.nextOrder(),
      status: 'pending',
      attempts: 0,
      retry_at: 0,
      lease_until: 0,
      error: null,
    };

    const store = await this.openStore();
    let written: QueueEntry | null | undefined;
    // The length of what was written, measured once for the limit and kept for the totals.
    let size = 0;
    const newest = lastOf(this.ordered(), (e) => e.workspace === workspace);
    // An entry being sent is never folded into; trying would only read (and for a drawing,
    // decrypt) it again to find it taken.
    if (newest && !this.inflight.has(newest.key) && this.coalesces(newest, entry)) {
      written = await store.update(newest.key, (older) => {
        if (!older || older.attempts > 0 || older.status !== 'pending') return undefined;
        if (kind === 'save-drawing' && older.command.kind === 'create-note') return undefined;
        const merged = withoutLocalScene({
          ...older,
          command: { ...older.command, data: { ...older.command.data, ...entry.command.data } },
          optimistic: { ...entry.optimistic, revision: older.optimistic.revision },
        });
        size = this.sizeWithin(merged, older.key);
        return size >= 0 ? merged : undefined;
      });
    }
    if (!written) {
      size = this.entries.size >= maxEntries ? -1 : this.sizeWithin(entry);
      if (size < 0) throw new Error(syncMessages.limit);
      written = await store.update(entry.key, () => entry);
    }
    if (!written) throw new StorageUnavailableError();
    if (this.actor !== actor || this.env.user()?.id !== user.id) throw new Error(syncMessages.accountChanged);
    this.remember(written, size);
    this.publish();
    this.startWorker();
    this.notifyOthers();
    this.emit(queueEvents.enqueued, { workspace, kind, id });
    return handedOut(this.entries.get(written.key)?.optimistic ?? written.optimistic);
  }

  // The entry's stored length when the entries, with it in place of `replacing` (or added), stay
  // within the limit; -1 when they would not.
  private sizeWithin(entry: QueueEntry, replacing?: string): number {
    // The change's text is kept for the store, which seals exactly this text when it writes it.
    const size = entryLength(entry);
    const total = this.totalChars - (replacing ? (this.sizes.get(replacing) ?? 0) : 0) + size;
    return total <= maxQueueChars ? size : -1;
  }

  private coalesces(older: QueueEntry, entry: QueueEntry): boolean {
    const kind = entry.command.kind;
    const olderKind = older.command.kind;
    if (older.command.id !== entry.command.id || older.attempts > 0 || older.status !== 'pending') return false;
    if (!coalescingKinds.has(kind)) return false;
    if (!creatingKinds.has(olderKind) && olderKind !== kind) return false;
    if (olderKind === 'create-note' && trashes(entry.command.data)) return false;
    if (isFolderKind(olderKind) !== isFolderKind(kind)) return false;
    return true;
  }

  // --- Choosing and sending ------------------------------------------------------------------------

  /**
   * The head of each workspace: its first entry that is not blocked and does not depend on a
   * blocked entry or on one held behind such an entry.
   */
  heads(): QueueEntry[] {
    const heads = new Map<string, QueueEntry>();
    const held = new Map<string, Set<string>>();
    for (const entry of this.ordered()) {
      const ws = entry.workspace;
      let holding = held.get(ws);
      if (!holding) held.set(ws, (holding = new Set()));
      if (entry.status === 'blocked' || holding.has(entry.command.id) || referencesOf(entry).some((r) => holding.has(r))) {
        holding.add(entry.command.id);
        continue;
      }
      if (!heads.has(ws)) heads.set(ws, entry);
    }
    return [...heads.values()];
  }

  /** Starts a worker run unless one is running (then it runs again when done). */
  startWorker(): void {
    if (this.running) {
      this.rerun = true;
      return;
    }
    void this.work();
  }

  private stopTimer(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
  }

  // One run takes the heads that are due, up to four sends in flight, and starts them without
  // waiting for their answers (each finished send starts another run), then sets the timer for
  // the next head that waits.
  private async work(): Promise<void> {
    this.running = true;
    try {
      for (;;) {
        this.rerun = false;
        this.stopTimer();
        const actor = this.actor;
        if (actor === null || !this.env.online()) return;
        try {
          await this.initialize();
        } catch {
          return;
        }
        if (actor !== this.actor || this.rerun) continue;
        const now = this.env.now();
        const heads = this.heads().filter((h) => !this.inflight.has(h.key));
        const room = parallelSends - this.inflight.size;
        const taken = heads.filter((h) => h.retry_at <= now && !(h.status === 'sending' && h.lease_until > now)).slice(0, Math.max(room, 0));
        for (const head of taken) {
          const controller = new AbortController();
          this.inflight.set(head.key, controller);
          void this.send(head, actor, controller).finally(() => {
            if (this.inflight.get(head.key) === controller) this.inflight.delete(head.key);
            this.startWorker();
          });
        }
        if (this.rerun) continue;
        let next = Infinity;
        for (const head of heads) {
          if (taken.includes(head)) continue;
          next = Math.min(next, head.status === 'sending' ? Math.max(head.lease_until, head.retry_at) : head.retry_at);
        }
        // A due head waits only for room among the sends in flight; their ends start a run.
        if (next !== Infinity && next > now) this.cancelTimer = this.env.setTimer(() => this.startWorker(), next - now);
        return;
      }
    } finally {
      this.running = false;
    }
  }

  private async send(head: QueueEntry, actor: string, controller: AbortController): Promise<void> {
    const store = await this.openStore();
    const now = this.env.now();
    let entry: QueueEntry | null | undefined;
    try {
      entry = await store.update(head.key, (current) => {
        if (!current || current.status === 'blocked' || current.retry_at > now) return undefined;
        if (current.status === 'sending' && current.lease_until > now) return undefined;
        return { ...current, status: 'sending', attempts: current.attempts + 1, lease_until: now + leaseMs };
      });
      if (!entry) {
        // Another window sent it, or changed it: take the store's word for it.
        const current = await store.get(head.key);
        if (current) this.remember(current);
        else this.forget(head.key);
        this.publish();
        return;
      }
    } catch (error) {
      this.reportStorageError(error);
      return;
    }
    if (actor !== this.actor) return;
    this.remember(entry);
    this.publish();
    try {
      const answer = await this.deliver(entry, controller.signal);
      await this.succeeded(entry, answer, actor);
    } catch (error) {
      await this.failed(entry, error, actor);
    }
  }

  private mutationsPath(workspace: string): string {
    return `/workspaces/${encodeURIComponent(workspace)}/mutations`;
  }

  private async deliver(entry: QueueEntry, signal: AbortSignal): Promise<unknown> {
    const { command } = entry;
    if (command.kind === 'collaboration') {
      return this.env.request(`/collaboration/${encodeURIComponent(command.id)}/sync`, 'POST', { update: command.data.update }, { signal });
    }
    try {
      return await this.env.request(this.mutationsPath(entry.workspace), 'POST', command, { signal, json: commandJson(command) });
    } catch (error) {
      if (!(error instanceof ConflictError) || !mergingKinds.has(command.kind)) throw error;
    }
    // The note changed elsewhere: resend once on top of the service's version.
    const theirs = await this.env.request<NoteItem>(
      `/workspaces/${encodeURIComponent(entry.workspace)}/notes/${encodeURIComponent(command.id)}`,
      'GET',
      undefined,
      { fresh: true, signal },
    );
    const data = { ...command.data };
    const base = (entry.before as NoteItem | null)?.body;
    if (command.kind === 'update-note' && typeof data.body === 'string' && typeof theirs.body === 'string') {
      data.body = mergeBodies(typeof base === 'string' ? base : '', data.body, theirs.body);
    }
    const resent: Command = { ...command, request_id: this.env.uuid(), revision: theirs.revision, data };
    const optimistic =
      command.kind === 'update-note'
        ? ({ ...theirs, ...clone(data), revision: theirs.revision + 1 } as NoteItem)
        : { ...entry.optimistic, revision: theirs.revision + 1 };
    // Kept before sending, so that a lost answer is repeated under the same request id.
    const store = await this.openStore();
    const kept = await store.update(entry.key, (current) =>
      current ? withoutLocalScene({ ...current, command: resent, optimistic, before: clone(theirs) }) : undefined,
    );
    if (kept) this.remember(kept);
    return this.env.request(this.mutationsPath(entry.workspace), 'POST', resent, { signal });
  }

  private async succeeded(sent: QueueEntry, answer: unknown, actor: string): Promise<void> {
    const store = await this.openStore();
    const entry = this.entries.get(sent.key) ?? sent;
    try {
      await store.delete([entry.key]);
    } catch (error) {
      this.reportStorageError(error);
      return;
    }
    this.forget(entry.key);
    const { workspace } = entry;
    const { id, kind } = entry.command;
    const later = this.ordered().filter((e) => e.workspace === workspace && e.command.id === id);

    // Later changes of the item were based on this one's expected revision; the service's may
    // differ (a new item starts at 1, not 0).
    const revision = (answer as { revision?: unknown } | null)?.revision;
    if (typeof revision === 'number' && revision !== entry.optimistic.revision) {
      for (const next of later) {
        if (next.command.revision !== entry.optimistic.revision) continue;
        try {
          const rebased = await store.update(next.key, (current) =>
            current && current.status !== 'sending' && current.command.revision === entry.optimistic.revision
              ? { ...current, command: { ...current.command, revision } }
              : undefined,
          );
          if (rebased) this.remember(rebased);
        } catch (error) {
          this.reportStorageError(error);
        }
      }
    }
    if (actor !== this.actor) return;
    this.publish();
    this.notifyOthers();
    this.emit(queueEvents.storageChanged, { workspace, id, kind });
    if (kind === 'collaboration') this.emit(queueEvents.collaborationSynced, { id, result: clone(answer) });
    if (later.length === 0) {
      // The answer is this send's own (the request helper parsed it for this caller alone): only
      // a collaboration's result, handed out above as well, is copied again.
      const own = kind === 'collaboration' ? clone(answer) : answer;
      let value = typeof own === 'object' && own !== null ? { ...entry.optimistic, ...own } : entry.optimistic;
      // A drawing's synchronised scene travels as the item's local scene; its preview goes with it,
      // so the offline library keeps both as the drawing's stored copy.
      if (kind === 'save-drawing' && 'local_scene' in value && typeof entry.command.data.preview === 'string') {
        value = { ...value, preview: entry.command.data.preview };
      }
      this.emit(queueEvents.synced, { workspace, kind, value });
    }
  }

  private async failed(sent: QueueEntry, error: unknown, actor: string): Promise<void> {
    const retry = isRetryable(error);
    const wait = backoffMs(sent.attempts, error);
    const at = this.env.now();
    try {
      const store = await this.openStore();
      const written = await store.update(sent.key, (current) =>
        current
          ? { ...current, status: retry ? 'pending' : 'blocked', retry_at: at + wait, lease_until: 0, error: messageOf(error) }
          : undefined,
      );
      if (written && actor === this.actor) this.remember(written);
    } catch (storageError) {
      this.reportStorageError(storageError);
    }
    if (actor === this.actor) this.publish();
  }

  // --- Window and channel --------------------------------------------------------------------------

  handleOnline(): void {
    this.publish();
    this.startWorker();
  }

  handleOffline(): void {
    this.publish();
  }

  /** The window gained focus, or another window reported a change. */
  async handleWake(): Promise<void> {
    await this.reload();
    this.startWorker();
  }

  // --- Waiting, retrying, discarding ---------------------------------------------------------------

  /** Settles when every entry of the workspace (or of the item) has been sent. */
  async waitForSync(workspace: string, id?: string, limit = 20_000): Promise<void> {
    await this.initialize();
    const actor = this.actor;
    const started = this.env.now();
    this.startWorker();
    await new Promise<void>((resolve, reject) => {
      const check = () => {
        const user = this.env.user();
        if (this.actor !== actor || !user || actorOf(this.env.apiOrigin, user.id) !== actor) {
          reject(new Error(syncMessages.accountChanged));
          return;
        }
        const left = [...this.entries.values()].filter((e) => e.workspace === workspace && (id === undefined || e.command.id === id));
        if (left.length === 0) {
          resolve();
          return;
        }
        if (left.some((e) => e.status === 'blocked') || !this.env.online() || this.env.now() - started >= limit) {
          reject(new Error(syncMessages.notSynced));
          return;
        }
        this.env.setTimer(check, pollMs);
      };
      check();
    });
  }

  /** Every entry not being sent is tried again at once. */
  async retryPending(): Promise<void> {
    await this.initialize();
    const store = await this.openStore();
    for (const entry of this.ordered()) {
      if (entry.status === 'sending') continue;
      const written = await store.update(entry.key, (current) =>
        current && current.status !== 'sending' ? { ...current, status: 'pending', retry_at: 0, error: null } : undefined,
      );
      if (written) this.remember(written);
    }
    this.publish();
    this.startWorker();
    this.notifyOthers();
  }

  /** Drops an entry and every later change of the same item. */
  async discardPending(key: string): Promise<void> {
    await this.initialize();
    const entry = this.entries.get(key);
    if (!entry || entry.status === 'sending') return;
    const { workspace } = entry;
    const { id, kind } = entry.command;
    if (creatingKinds.has(kind) || (kind === 'save-drawing' && entry.before === null)) {
      const dependent = [...this.entries.values()].some(
        (e) => e.workspace === workspace && e.command.id !== id && referencesOf(e).includes(id),
      );
      if (dependent) throw new Error(syncMessages.folderHasNotes);
    }
    const doomed = [...this.entries.values()]
      .filter((e) => e.key === key || (e.workspace === workspace && e.command.id === id && e.order > entry.order))
      .map((e) => e.key);
    await (await this.openStore()).delete(doomed);
    for (const k of doomed) this.forget(k);
    this.publish();
    this.startWorker();
    this.notifyOthers();
    try {
      this.env.drafts?.removeItem(`pindral.cloud.draft:${this.env.apiOrigin}:${this.userId}:${workspace}:${id}`);
    } catch {
      // The draft is only a convenience copy of what the entry held.
    }
    this.emit(queueEvents.discarded, { workspace, id });
  }

  /** Saves a blocked entry's text as a new note in the account's own workspace. */
  async copyPending(entry: QueueEntry): Promise<Item> {
    const data = entry.command.data;
    const body = typeof data.body === 'string' ? data.body : null;
    if (body === null || entry.command.kind === 'save-drawing' || (entry.optimistic as NoteItem).kind === 'drawing') {
      throw new Error(syncMessages.drawingDraft);
    }
    const user = this.env.user();
    if (!user) throw new Error(syncMessages.signIn);
    const title = typeof data.title === 'string' ? data.title : ((entry.optimistic as NoteItem).title ?? '');
    return this.change(
      `${this.env.identityRegion}:${user.id}`,
      'create-note',
      this.env.uuid(),
      { title: `${title || 'Untitled'} (copy)`, body, parent_id: null },
      null,
    );
  }

  /** The account's pending changes as one JSON file. */
  async pendingFileText(): Promise<string> {
    await this.initialize();
    const changes = this.actor === null ? [] : await (await this.openStore()).list(this.actor);
    return JSON.stringify({ format: 'pindral-pending-changes', version: 1, changes }, null, 2);
  }

  async downloadPending(): Promise<void> {
    await this.env.saveText(pendingChangesFile, await this.pendingFileText());
  }

  // --- Views ---------------------------------------------------------------------------------------

  /** The newest pending optimistic note of that id, or null. */
  localNote(workspace: string, id: string): NoteItem | null {
    const found = lastOf(this.ordered(), (e) => e.workspace === workspace && e.command.id === id && !isFolderKind(e.command.kind));
    return found ? (handedOut(found.optimistic) as NoteItem) : null;
  }

  // --- Read cache ----------------------------------------------------------------------------------

  private currentActorFor(userId: string): string | null {
    const user = this.env.user();
    if (!user || user.id !== userId) return null;
    const actor = actorOf(this.env.apiOrigin, userId);
    return actor === this.actor ? actor : null;
  }

  private setOffline(flag: boolean): void {
    if (this.readOffline === flag) return;
    this.readOffline = flag;
    this.publish();
  }

  async rememberRead(path: string, value: unknown, userId: string): Promise<void> {
    const actor = this.currentActorFor(userId);
    if (actor === null) return;
    const bytes = utf8Length(JSON.stringify(value) ?? '');
    if (bytes <= maxReadValueBytes) {
      await (await this.openStore()).writeModel(actor, path, clone(value), this.env.now(), bytes, readCacheLimits);
    }
    if (this.currentActorFor(userId) === actor) this.setOffline(false);
  }

  private async freshRead(path: string, userId: string): Promise<unknown> {
    const actor = this.currentActorFor(userId);
    if (actor === null) return undefined;
    const record = await (await this.openStore()).readModel(actor, path);
    if (!record || this.env.now() - record.at >= readCacheLifeMs || this.currentActorFor(userId) !== actor) return undefined;
    return clone(record.value);
  }

  /** A cached answer for the path, which also marks the app as offline. */
  async cachedRead(path: string, userId: string): Promise<unknown> {
    const value = await this.freshRead(path, userId);
    if (value !== undefined) this.setOffline(true);
    return value;
  }

  peekRead(path: string, userId: string): Promise<unknown> {
    return this.freshRead(path, userId);
  }

  async clearReadCache(userId: string): Promise<void> {
    await (await this.openStore()).clearModels(actorOf(this.env.apiOrigin, userId));
  }

  setReadOffline(flag: boolean, userId: string): void {
    if (this.currentActorFor(userId) !== null) this.setOffline(flag);
  }
}

// --- Overlays for the views --------------------------------------------------------------------------

/** The newest optimistic item of every pending note (or folder) of a workspace, by id. */
export function pendingItems(state: SyncState, workspace: string, folders: boolean): Map<string, Item> {
  const items = new Map<string, Item>();
  for (const entry of state.items) {
    if (entry.workspace !== workspace || isFolderKind(entry.command.kind) !== folders) continue;
    items.set(entry.command.id, entry.optimistic);
  }
  return items;
}

/**
 * A service list with the pending items laid over it: a pending item replaces the listed one of
 * the same id or is added; items deleted for good locally are left out.
 */
export function overlayPending<T extends { id: string }>(list: readonly T[], pending: Map<string, Item>): T[] {
  const seen = new Set<string>();
  const result: T[] = [];
  for (const item of list) {
    const local = pending.get(item.id);
    seen.add(item.id);
    if (local?.purged) continue;
    result.push(local ? (local as unknown as T) : item);
  }
  for (const [id, local] of pending) if (!seen.has(id) && !local.purged) result.push(local as unknown as T);
  return result;
}

/** "review" when a change of the note is blocked, "pending" while it has changes, else null. */
export function pendingMark(state: SyncState, workspace: string, id: string): PendingMark {
  let mark: PendingMark = null;
  for (const entry of state.items) {
    if (entry.workspace !== workspace || entry.command.id !== id) continue;
    if (entry.status === 'blocked') return 'review';
    mark = 'pending';
  }
  return mark;
}
