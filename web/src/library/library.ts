// The desktop's offline library of the signed-in user's own workspace: reads are answered from the
// stored copy at once while a fresh copy is fetched behind, synchronised changes are folded into
// the stored lists, and a background walk fills the library ahead of time.
import { APIError, ConnectionError, requestMessages } from '../net/errors';
import {
  desktopCacheable,
  foldIntoList,
  isIndividualPath,
  isNote,
  isObject,
  isTrashed,
  normalPath,
  parentOf,
  priorityOf,
  summaryOf,
  workspaceOf,
  workspaceOfPath,
  type Json,
} from './paths';
import { indexedNote, LocalSearch } from './search';
import { LibraryStore, type StoredAnswer, type WriteItem } from './store';

export const libraryEvents = {
  readUpdated: 'pindral-desktop-read-updated',
  accessRemoved: 'pindral-desktop-access-removed',
} as const;

export const supersededMessage = 'Local read was superseded.';

export const walkLimits = {
  everyMs: 900_000,
  delayMs: 1_200,
  pauseMs: 500,
  notes: 5_000,
  bytes: 67_108_864,
  pages: 256,
  listChildren: 50,
  lists: 500,
  chains: 500,
  depth: 64,
} as const;

const parallelFetches = 4;
const accessEveryMs = 60_000;
/** How long a stored copy read ahead (see `readAhead`) waits for the read it was made for. */
export const aheadLifeMs = 2_000;

interface ReadAhead {
  actor: string;
  path: string;
  generation: number;
  /** The store's write mark when the copy was asked for. */
  mark: number;
  answer: Promise<StoredAnswer | undefined>;
  drop(): void;
}
/** The longest a view may hold the background work back (see `holdBackground`). */
export const holdMostMs = 2_000;

export interface LibraryEnvironment {
  apiOrigin: string;
  /** The signed-in account, read afresh at every step. */
  user(): { id: string } | null;
  /** The database, or null when it cannot be opened (reads then go to the service). */
  store: Promise<LibraryStore | null>;
  now(): number;
  /** Runs the callback once after `ms`; the returned function cancels it. */
  setTimer(callback: () => void, ms: number): () => void;
  online(): boolean;
  /** A read straight from the service, past the library and every cache (for the walk). */
  fetchDirect(path: string): Promise<unknown>;
  /** The change queue's offline mark. */
  setReadOffline(flag: boolean, userId: string): void;
  /** Whether the account is still one of those kept on the device. */
  isKeptAccount(userId: string): boolean;
  events: Pick<EventTarget, 'dispatchEvent'>;
  /** Lets the page run between two slices of building the search index (a task of its own by default). */
  yieldSlice?: () => Promise<void>;
  /**
   * Runs work that no reader waits for (storing a fresh answer: comparing it with the stored copy,
   * sealing and writing it) once the page has had its turn; a task of its own by default.
   */
  behind?: (work: () => void) => void;
}

/**
 * Notes indexed per slice of the search index's build, between which the page runs. Each slice's
 * records are one request to the database, which a note being opened may find in its way: a few
 * dozen keep that wait to a few milliseconds.
 */
export const indexSliceNotes = 25;

interface Fetch {
  promise: Promise<unknown>;
  /** Compares a fresh answer with the stored one it may replace, when there was one. */
  stored: ((value: unknown) => Promise<boolean>) | undefined;
  /** When that answer was stored or last confirmed. */
  storedAt?: number;
}

function copy<T>(value: T): T {
  return value === undefined ? value : structuredClone(value);
}

function statusOf(error: unknown): number | undefined {
  return error instanceof APIError ? error.status : undefined;
}

const refusals = new Set([401, 403, 404]);

export class DesktopLibrary {
  private generation = 0;
  // The note last stored from a save, and whether its records were written: a saved note arrives
  // twice (the service's answer, then the change queue's synchronised item), and the second time
  // only the lists are folded again when it holds the same values.
  private lastFold: { actor: string; note: Json; written: Promise<boolean> } | null = null;
  private walkCounter = 0;
  private readonly fetches = new Map<string, Fetch>();
  private running = 0;
  private readonly waiting: (() => void)[] = [];
  private readonly walkTimes = new Map<string, number>();
  private cancelWalkTimer: (() => void) | null = null;
  private lastUser: string | null;
  private changedAt = -Infinity;
  // Fresh answers handed over and not yet stored, per actor and path (see `storeBehind`).
  private readonly storing = new Map<string, Promise<void>>();
  // Fetches behind a stored answer handed over, until their answer is in (see `settled`).
  private readonly fetchesBehind = new Set<Promise<unknown>>();
  // Reads looking up their stored answer, and the work waiting for them to be done (see `quiet`).
  private looking = 0;
  // Views holding the background work back while the user waits for them (see `holdBackground`).
  private holds = 0;
  private readonly afterLookups: (() => void)[] = [];
  // Stored copies read ahead of the read a view is about to make, per actor and path.
  private readonly ahead = new Map<string, ReadAhead>();
  private readonly index = new LocalSearch();
  private indexing: { actor: string; done: Promise<void>; late: [string, Json][] } | null = null;

  constructor(private readonly env: LibraryEnvironment) {
    this.lastUser = env.user()?.id ?? null;
  }

  actorOf(userId: string): string {
    return `${this.env.apiOrigin}\n${userId}`;
  }

  /** The current actor, or null without a signed-in user. */
  desktopActor(): string | null {
    const user = this.env.user();
    return user ? this.actorOf(user.id) : null;
  }

  keeps(path: string): boolean {
    return desktopCacheable(path, this.env.user()?.id ?? '');
  }

  private async store(): Promise<LibraryStore | null> {
    return this.env.store.catch(() => null);
  }

  // --- Reading ---------------------------------------------------------------------------------

  /** Answers a read from the library when it can, fetching a fresh copy behind (see the module comment). */
  async read(path: string, fetch: () => Promise<unknown>, fresh = false): Promise<unknown> {
    this.checkUser();
    const user = this.env.user();
    if (!user) return fetch();
    const actor = this.actorOf(user.id);
    const normal = normalPath(path);
    const found = fresh ? undefined : await this.lookup(actor, normal);
    const stored = found?.value;
    if (this.env.user()?.id !== user.id) throw new Error(requestMessages.accountChanged);
    const generation = this.generation;
    // A copy stored before a change made here may lack that change (a folder just made, a note
    // just moved): while online the service's answer is awaited, and the stored copy stands in
    // only when the service cannot be reached.
    const outdated = found !== undefined && found.at <= this.changedAt && this.env.online();
    const handedOver = stored !== undefined && !outdated;
    // A fresh copy behind a stored answer handed over is fetched once the background may run: its
    // answer (a long note's text, parsed on the page's thread) would otherwise land while the view
    // builds and draws what the reader was given.
    const job = this.fetchShared(actor, user.id, normal, fetch, generation, found?.matches, found?.at, handedOver);
    // The stored answer is the reader's own (the store makes it anew on every read): it is handed
    // over as it is, and the fetch behind compares the service's answer with the record itself.
    if (handedOver) {
      job.catch(() => {});
      this.maybeScheduleWalk(normal, stored, user.id, generation);
      return stored;
    }
    let value: unknown;
    try {
      value = await job;
    } catch (error) {
      if (this.env.user()?.id !== user.id) throw new Error(requestMessages.accountChanged);
      if (outdated && !refusals.has(statusOf(error) ?? 0)) return copy(stored);
      if (this.generation !== generation && !refusals.has(statusOf(error) ?? 0)) return this.read(path, fetch, fresh);
      throw error;
    }
    if (this.env.user()?.id !== user.id) throw new Error(requestMessages.accountChanged);
    if (this.generation !== generation) return this.read(path, fetch, fresh);
    this.maybeScheduleWalk(normal, value, user.id, generation);
    return copy(value);
  }

  /**
   * Reads the stored copy of `path` ahead of a read that is likely to follow: the pointer went down
   * on a note's row, and the click that opens it comes some 50–100 ms later. Only the database is
   * read (no access time written, nothing fetched, no view told); the next read of the path takes
   * the copy, unless its record was written (or records deleted) or the reads were invalidated
   * since it was asked for, and a copy no read took is dropped after `aheadLifeMs`.
   */
  readAhead(path: string): void {
    const user = this.env.user();
    if (!user || user.id !== this.lastUser || !desktopCacheable(path, user.id)) return;
    const actor = this.actorOf(user.id);
    const key = `${actor}\n${normalPath(path)}`;
    // A fresh answer of the path being stored will change the record: the read waits for it anyway.
    if (this.ahead.has(key) || this.storing.has(key)) return;
    const generation = this.generation;
    const entry: ReadAhead = { actor, path: normalPath(path), generation, mark: -1, answer: Promise.resolve(undefined), drop: () => {} };
    entry.answer = (async () => {
      const store = await this.store();
      if (!store || this.generation !== generation) return undefined;
      entry.mark = store.writeMark;
      // The read holds the background back as any lookup does: the open it is made for follows.
      this.looking += 1;
      try {
        return await store.read(actor, entry.path);
      } finally {
        this.looking -= 1;
        this.wake();
      }
    })();
    entry.answer.catch(() => {});
    const cancel = this.env.setTimer(() => {
      if (this.ahead.get(key) === entry) this.ahead.delete(key);
    }, aheadLifeMs);
    entry.drop = cancel;
    this.ahead.set(key, entry);
  }

  // The copy read ahead for this path, when it is still what the store holds; null otherwise.
  private async takeAhead(key: string, store: LibraryStore): Promise<{ found: StoredAnswer | undefined } | null> {
    const entry = this.ahead.get(key);
    if (!entry) return null;
    this.ahead.delete(key);
    entry.drop();
    let found: StoredAnswer | undefined;
    try {
      found = await entry.answer;
    } catch {
      return null;
    }
    if (entry.generation !== this.generation || entry.mark < 0) return null;
    if (await store.writtenSince(entry.mark, entry.actor, entry.path).catch(() => true)) return null;
    return { found };
  }

  private async lookup(actor: string, path: string): Promise<{ value: unknown; at: number; matches: (value: unknown) => Promise<boolean> } | undefined> {
    const store = await this.store();
    if (!store) return undefined;
    // An answer of this path still being stored is waited for, so the record read is the newest.
    await this.storing.get(`${actor}\n${path}`);
    this.looking += 1;
    try {
      const early = await this.takeAhead(`${actor}\n${path}`, store);
      const found = early ? early.found : await store.read(actor, path);
      if (!found) return undefined;
      // Writing the access time back waits too: a read-write transaction holds later reads back.
      if (this.env.now() - found.access > accessEveryMs) void this.quiet().then(() => store.touch(found.key)).catch(() => {});
      return { value: found.value, at: found.at, matches: found.matches };
    } catch {
      return undefined;
    } finally {
      this.looking -= 1;
      this.wake();
    }
  }

  private wake(): void {
    if (this.looking === 0 && this.holds === 0) for (const go of this.afterLookups.splice(0)) go();
  }

  /**
   * Settles once no read is looking up its stored answer and no view holds the background back.
   * Work no reader waits for (storing fresh answers, access times, the walk's pages, the search
   * index's batches) waits for this, so that the database's read-write transactions, the page's
   * sealing queue and the page's thread do not stand between a reader and its stored copy.
   */
  private quiet(): Promise<void> {
    if (this.looking === 0 && this.holds === 0) return Promise.resolve();
    return new Promise((resolve) => this.afterLookups.push(resolve));
  }

  /**
   * Settles once the background may run (no read looking up its stored copy, no view holding the
   * background back): reads a view can put off, such as the further pages of a long list, wait
   * for it between pages.
   */
  backgroundFree(): Promise<void> {
    return this.quiet();
  }

  /**
   * Holds the background work back while a view shows what the user asked for (a note being
   * opened: its read, then building and drawing its editor, which the storing of its fresh copy
   * and the search index's batches would otherwise interleave with). The returned function lets
   * go; the hold also ends by itself after `holdMostMs`.
   */
  holdBackground(): () => void {
    this.holds += 1;
    let held = true;
    const release = () => {
      if (!held) return;
      held = false;
      cancel();
      this.holds -= 1;
      this.wake();
    };
    const cancel = this.env.setTimer(release, holdMostMs);
    return release;
  }

  private fetchShared(actor: string, userId: string, path: string, fetch: () => Promise<unknown>, generation: number, stored: Fetch['stored'], storedAt?: number, behind = false): Promise<unknown> {
    const key = `${actor}\n${path}`;
    const running = this.fetches.get(key);
    if (running) {
      if (running.stored === undefined) {
        running.stored = stored;
        running.storedAt = storedAt;
      }
      return running.promise;
    }
    const job: Fetch = { promise: Promise.resolve(), stored, storedAt };
    job.promise = (behind ? this.quiet() : Promise.resolve()).then(() => this.limited(() => this.fetchNow(actor, userId, path, fetch, generation, job))).finally(() => {
      if (this.fetches.get(key) === job) this.fetches.delete(key);
    });
    this.fetches.set(key, job);
    if (behind) {
      const running = job.promise;
      this.fetchesBehind.add(running);
      running.then(
        () => this.fetchesBehind.delete(running),
        () => this.fetchesBehind.delete(running),
      );
    }
    return job.promise;
  }

  // At most four fetches run at once; the others wait their turn.
  private async limited<T>(work: () => Promise<T>): Promise<T> {
    if (this.running >= parallelFetches) await new Promise<void>((resolve) => this.waiting.push(resolve));
    this.running += 1;
    try {
      return await work();
    } finally {
      this.running -= 1;
      this.waiting.shift()?.();
    }
  }

  private async fetchNow(actor: string, userId: string, path: string, fetch: () => Promise<unknown>, generation: number, job: Fetch): Promise<unknown> {
    if (this.env.user()?.id !== userId || this.generation !== generation) throw new Error(supersededMessage);
    let value: unknown;
    try {
      value = await fetch();
    } catch (error) {
      const status = statusOf(error);
      if (this.env.user()?.id === userId) {
        if (status !== undefined && refusals.has(status)) {
          await this.refused(actor, path, error);
        } else if (this.generation === generation && (error instanceof ConnectionError || [502, 503, 504].includes(status ?? 0))) {
          this.env.setReadOffline(true, userId);
        }
      }
      throw error;
    }
    if (this.env.user()?.id === userId && this.generation === generation) {
      this.env.setReadOffline(false, userId);
      this.storeBehind(actor, userId, path, value, generation, job);
    }
    return value;
  }

  /**
   * Stores a fresh answer after it was handed to its readers: the reader opening a note gets it as
   * soon as its text is in hand, and comparing, sealing and writing it follow once the page has
   * drawn. Answers of one path are stored in the order they arrived; one whose account or
   * reader's generation changed meanwhile is not stored (it may predate a change).
   */
  private storeBehind(actor: string, userId: string, path: string, value: unknown, generation: number, job: Fetch): void {
    const key = `${actor}\n${path}`;
    const before = this.storing.get(key) ?? Promise.resolve();
    const turn = async () => {
      await new Promise<void>((resolve) => (this.env.behind ?? ((work) => setTimeout(work, 0)))(resolve));
      await this.quiet();
    };
    const task: Promise<void> = before
      .then(turn)
      .then(() => this.storeFetched(actor, userId, path, value, generation, job))
      .catch(() => {})
      .finally(() => {
        if (this.storing.get(key) === task) this.storing.delete(key);
      });
    this.storing.set(key, task);
  }

  private async storeFetched(actor: string, userId: string, path: string, value: unknown, generation: number, job: Fetch): Promise<void> {
    if (this.env.user()?.id !== userId || this.generation !== generation) return;
    const same = job.stored ? await job.stored(value).catch(() => false) : false;
    if (same) {
      // The same answer again: the record's age starts again, without sealing it anew, unless
      // it was stored or confirmed within the last minute and after the last change made here
      // (rewriting it then would only hold back the reads waiting on the database).
      const at = job.storedAt;
      const recent = at !== undefined && at > this.changedAt && this.env.now() - at < accessEveryMs;
      const store = recent ? null : await this.store();
      await store?.confirm(actor, path).catch(() => {});
      return;
    }
    if (this.env.user()?.id !== userId || this.generation !== generation) return;
    await this.write(actor, [{ path, workspace: workspaceOf(path, value), value, priority: priorityOf(path, value) }]);
    if (job.stored !== undefined) this.emit(libraryEvents.readUpdated, { actor, path, value: copy(value) });
  }

  /**
   * Settles once every fresh answer handed over so far is stored (or dropped), the fetches behind
   * stored answers included.
   */
  async settled(): Promise<void> {
    while (this.storing.size > 0 || this.fetchesBehind.size > 0) {
      await Promise.all([...this.storing.values(), ...[...this.fetchesBehind].map((p) => p.catch(() => {}))]);
    }
  }

  private async write(actor: string, items: WriteItem[]): Promise<void> {
    const store = await this.store();
    if (!store) return;
    // A full disk or a broken database only costs the stored copy; reads go on.
    try {
      await store.write(actor, items);
    } catch {
      return;
    }
    this.indexWritten(actor, items);
  }

  // --- Local search ----------------------------------------------------------------------------

  private indexWritten(actor: string, items: WriteItem[]): void {
    for (const item of items) {
      const note = indexedNote(item.path, item.value);
      if (!note) continue;
      if (this.indexing?.actor === actor) this.indexing.late.push([actor, note]);
      else this.index.put(actor, note);
    }
  }

  // Builds the index of the actor's stored notes once, from the library's records, a slice of
  // notes at a time so the page stays responsive; searches meanwhile find what is indexed so far.
  // Notes stored while it runs are indexed once it is complete (an older record read for the
  // build must not replace them).
  private ensureIndex(actor: string): Promise<void> {
    if (this.index.holds() === actor && this.indexing === null) return Promise.resolve();
    if (this.indexing?.actor === actor) return this.indexing.done;
    const job: { actor: string; done: Promise<void>; late: [string, Json][] } = { actor, done: Promise.resolve(), late: [] };
    const pause = this.env.yieldSlice ?? (() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    job.done = (async () => {
      this.index.load(actor, []);
      const store = await this.store();
      const batches = store ? store.noteBatches(actor, (path, value) => indexedNote(path, value) !== null, indexSliceNotes) : null;
      try {
        for await (const batch of batches ?? []) {
          if (this.indexing !== job) return;
          for (const note of batch as Json[]) this.index.put(actor, note);
          await pause();
          // The next batch waits for readers looking up their stored copies.
          await this.quiet();
        }
      } catch {
        // An unreadable library leaves the index with what it could read.
      }
      if (this.indexing !== job) return;
      for (const [who, note] of job.late) this.index.put(who, note);
      this.indexing = null;
      // The speed figures time the index's build from the page's start.
      globalThis.performance?.mark?.('pindral-search-index-complete');
    })();
    this.indexing = job;
    return job.done;
  }

  /** Summaries of the stored notes of the workspace that match the query (null without an account). */
  async searchNotes(workspace: string, query: string): Promise<Json[] | null> {
    const actor = this.desktopActor();
    if (!actor) return null;
    await this.ensureIndex(actor);
    if (this.desktopActor() !== actor) return null;
    return this.index.search(actor, workspace, query);
  }

  /**
   * What the index finds at once, without waiting for it to be complete; `complete` settles when
   * every stored note is indexed (at once when it already is). Null without an account.
   */
  searchIndexed(workspace: string, query: string): { items: Json[]; complete: Promise<void> | null } | null {
    const actor = this.desktopActor();
    if (!actor) return null;
    const building = this.ensureIndex(actor);
    const complete = this.indexing?.actor === actor ? building : null;
    return { items: this.index.search(actor, workspace, query), complete };
  }

  /** Starts building the search index of the current account in the background. */
  prepareSearch(): void {
    const actor = this.desktopActor();
    if (actor) void this.ensureIndex(actor);
  }

  private forgetIndexed(actor: string, workspace?: string): void {
    // A build cut short leaves no partial index behind that would pass for a complete one.
    if (this.indexing?.actor === actor) {
      this.indexing = null;
      this.index.remove(actor);
      return;
    }
    this.index.remove(actor, workspace);
  }

  // The service refused access: what was stored for it goes, and the views are told.
  private async refused(actor: string, path: string, error: unknown): Promise<void> {
    this.generation += 1;
    this.stopWalk();
    const workspace = workspaceOfPath(path);
    const store = await this.store();
    await store?.remove(actor, workspace === '' ? undefined : workspace).catch(() => {});
    this.forgetIndexed(actor, workspace === '' ? undefined : workspace);
    this.emit(libraryEvents.accessRemoved, {
      actor,
      path,
      workspace,
      individual: isIndividualPath(path),
      message: error instanceof Error ? error.message : String(error),
    });
  }

  private emit(name: string, detail: unknown): void {
    this.env.events.dispatchEvent(new CustomEvent(name, { detail }));
  }

  // --- Synchronised results --------------------------------------------------------------------

  /** Folds a synchronised answer into the library (only for the current account). */
  async remember(path: string, answer: unknown, userId: string): Promise<void> {
    this.checkUser();
    if (this.env.user()?.id !== userId || userId === '') return;
    const actor = this.actorOf(userId);
    if (isNote(answer)) return this.foldNote(actor, answer);
    if (desktopCacheable(path, userId)) {
      const normal = normalPath(path);
      await this.write(actor, [{ path: normal, workspace: workspaceOf(normal, answer), value: answer, priority: priorityOf(normal, answer) }]);
    }
  }

  private async foldNote(actor: string, note: Json): Promise<void> {
    const earlier = this.lastFold;
    const repeated = earlier !== null && earlier.actor === actor && sameValues(earlier.note, note);
    let settle: (written: boolean) => void = () => {};
    // One repeat is expected; a third arrival of the same values is written again.
    this.lastFold = repeated ? null : { actor, note, written: new Promise<boolean>((resolve) => (settle = resolve)) };
    let written = false;
    try {
      written = await this.foldNoteOnce(actor, note, repeated && (await earlier.written));
    } finally {
      settle(written);
    }
  }

  // Writes the note's records and folds it into the stored lists; with `listsOnly`, its own
  // records (already written with these very values) are left as they are.
  private async foldNoteOnce(actor: string, note: Json, listsOnly: boolean): Promise<boolean> {
    const store = await this.store();
    if (!store) return false;
    const workspace = note.workspace_id as string;
    const id = note.id as string;
    const items: WriteItem[] = [];
    // A drawing saved from here comes back with the scene it sent as its local scene: that is the
    // drawing's stored copy from now on, or a later open would be answered with an older one.
    // Neither the page nor the lists keep it, its preview or a collaborative state (the service's
    // lists do not carry them either): the scene is sealed once, under the drawing.
    const { state, scene: served, local_scene: sent, preview: _preview, ...page } = note;
    void _preview;
    const lists = await store.lists(actor, workspace).catch(() => []);
    for (const list of lists) {
      if (!isObject(list.value)) continue;
      const next = foldIntoList(list.value, list.path, page);
      if (next) items.push({ path: list.path, workspace, value: next, priority: 1 });
    }
    if (listsOnly) {
      if (items.length === 0) return true;
      try {
        await store.write(actor, items);
      } catch {
        return false;
      }
      return true;
    }
    items.push({ path: `/workspaces/${workspace}/pages/${id}`, workspace, value: page, priority: 0 });
    if (state !== undefined) items.push({ path: `/collaboration/${id}?version=-1`, workspace, value: { state }, priority: 0 });
    const scene = served ?? sent;
    if (scene !== undefined && scene !== null) {
      const drawing = { id, workspace_id: workspace, title: note.title, revision: note.revision, updated_at: note.updated_at, scene, preview: note.preview ?? null };
      items.push({ path: `/workspaces/${workspace}/notes/${id}/drawing`, workspace, value: drawing, priority: 0 });
    }
    try {
      await store.write(actor, items);
    } catch {
      return false;
    }
    this.indexWritten(actor, items);
    return true;
  }

  // --- Generations and accounts ----------------------------------------------------------------

  /** Reads in flight are no longer trusted (a change cleared the read cache). */
  invalidate(): void {
    this.generation += 1;
  }

  /** A change was made from this page: copies stored until now are refreshed before they are shown. */
  changed(): void {
    this.changedAt = this.env.now();
  }

  private checkUser(): void {
    const id = this.env.user()?.id ?? null;
    if (id !== this.lastUser) this.userChanged();
  }

  /** Another account is signed in: nothing running for the previous one may land. */
  userChanged(): void {
    const previous = this.lastUser;
    this.lastUser = this.env.user()?.id ?? null;
    if (previous === this.lastUser) return;
    this.generation += 1;
    this.stopWalk();
    this.walkTimes.clear();
    if (previous !== null && !this.env.isKeptAccount(previous)) void this.clearActor(this.actorOf(previous));
  }

  /** Deletes the library of the accounts that left the device. */
  accountsLeft(userIds: readonly string[]): Promise<void> {
    return Promise.all(userIds.map((id) => this.clearActor(this.actorOf(id)))).then(() => {});
  }

  /** Clears the current account's library (after a region change, or from the settings). */
  async clearCurrent(): Promise<void> {
    const actor = this.desktopActor();
    this.generation += 1;
    this.stopWalk();
    this.walkTimes.clear();
    if (actor) await this.clearActor(actor);
  }

  private async clearActor(actor: string): Promise<void> {
    if (this.lastFold?.actor === actor) this.lastFold = null;
    this.forgetIndexed(actor);
    const store = await this.store();
    await store?.remove(actor).catch(() => {});
    this.forgetIndexed(actor);
  }

  async usage(): Promise<{ bytes: number; count: number }> {
    const actor = this.desktopActor();
    const store = await this.store();
    if (!actor || !store) return { bytes: 0, count: 0 };
    return store.usage(actor).catch(() => ({ bytes: 0, count: 0 }));
  }

  /** Whether the library holds the current account's workspace record (so it can show the workspace). */
  async holdsWorkspace(): Promise<boolean> {
    const actor = this.desktopActor();
    if (!actor) return false;
    return (await this.lookup(actor, '/workspace')) !== undefined;
  }

  async hasDocument(workspace: string, note: string): Promise<boolean> {
    const actor = this.desktopActor();
    const store = await this.store();
    if (!actor || !store) return false;
    const path = `/workspaces/${workspace}/pages/${note}`;
    await this.storing.get(`${actor}\n${path}`);
    const found = await store.read(actor, path).catch(() => undefined);
    return found !== undefined;
  }

  // --- Background walk -------------------------------------------------------------------------

  private maybeScheduleWalk(path: string, value: unknown, userId: string, generation: number): void {
    if (path !== '/workspace' && !/^\/teams\/[^/?]+$/.test(path)) return;
    if (this.env.user()?.id !== userId || this.generation !== generation) return;
    if (!isObject(value) || typeof value.id !== 'string' || value.id === '' || value.status === 'pending') return;
    const workspace = value.id;
    const last = this.walkTimes.get(`${this.actorOf(userId)}\n${workspace}`);
    if (last !== undefined && this.env.now() - last < walkLimits.everyMs) return;
    this.cancelWalkTimer?.();
    const record = copy(value);
    this.cancelWalkTimer = this.env.setTimer(() => {
      this.cancelWalkTimer = null;
      void this.walk(workspace, record, userId).catch(() => {});
    }, walkLimits.delayMs);
  }

  private async storedWalkTime(actor: string, workspace: string): Promise<number | undefined> {
    const store = await this.store();
    return store?.walkedAt(actor, workspace).catch(() => undefined);
  }

  private async walked(actor: string, workspace: string): Promise<void> {
    const at = this.env.now();
    this.walkTimes.set(`${actor}\n${workspace}`, at);
    const store = await this.store();
    await store?.setWalkedAt(actor, workspace, at).catch(() => {});
  }

  private stopWalk(): void {
    this.walkCounter += 1;
    this.cancelWalkTimer?.();
    this.cancelWalkTimer = null;
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resolve) => this.env.setTimer(resolve, ms));
  }

  private async walk(workspace: string, record: Json, userId: string): Promise<void> {
    this.walkCounter += 1;
    const walk = this.walkCounter;
    const online = this.env.online();
    const actor = this.actorOf(userId);
    const still = () => this.env.user()?.id === userId && this.walkCounter === walk && this.env.online() === online;
    // The last walk's time is kept with the library, so a page loaded again within 15 minutes does
    // not walk the workspace again.
    const last = await this.storedWalkTime(actor, workspace);
    if (!still()) return;
    // A time ahead of the clock (the clock was set back, or the record is damaged) does not hold
    // the walk back.
    if (last !== undefined && last <= this.env.now() && this.env.now() - last < walkLimits.everyMs) {
      const key = `${actor}\n${workspace}`;
      if (last > (this.walkTimes.get(key) ?? -Infinity)) this.walkTimes.set(key, last);
      return;
    }
    const base = `/workspaces/${workspace}`;
    const notes: Json[] = [];
    let bytes = 0;
    let cursor: string | null = null;
    let disturbed = false;
    for (let page = 0; page < walkLimits.pages; page += 1) {
      if (page > 0) await this.pause(walkLimits.pauseMs);
      let answer: unknown;
      let generation: number;
      for (;;) {
        if (!still()) return;
        generation = this.generation;
        answer = await this.env.fetchDirect(cursor === null ? `${base}/notes` : `${base}/notes?cursor=${encodeURIComponent(cursor)}`);
        if (!still()) return;
        if (this.generation === generation) break;
        disturbed = true;
        await this.pause(walkLimits.pauseMs);
      }
      const items = isObject(answer) && Array.isArray(answer.items) ? answer.items.filter(isNote) : [];
      const kept: WriteItem[] = [];
      for (const note of items) {
        if (isTrashed(note)) continue;
        notes.push(note);
        bytes += JSON.stringify(note).length;
        if (notes.length > walkLimits.notes || bytes > walkLimits.bytes) return;
        kept.push({ path: `${base}/pages/${note.id}`, workspace, value: note, priority: 0 });
      }
      if (kept.length > 0) {
        await this.quiet();
        if (this.generation === generation && this.env.user()?.id === userId) await this.write(actor, kept);
      }
      cursor = isObject(answer) && typeof answer.cursor === 'string' && answer.cursor !== '' ? answer.cursor : null;
      if (cursor === null) break;
    }
    if (!still()) return;
    if (!disturbed && record.pages_ready === true) await this.storeTree(actor, workspace, notes, userId);
    if (this.walkCounter === walk) await this.walked(actor, workspace);
  }

  // The lists of small folders and the ancestor chains, from the walked notes.
  private async storeTree(actor: string, workspace: string, notes: Json[], userId: string): Promise<void> {
    const byId = new Map(notes.map((n) => [n.id as string, n]));
    const children = new Map<string, Json[]>();
    for (const note of notes) {
      const parent = parentOf(note);
      const group = children.get(parent) ?? [];
      group.push(note);
      children.set(parent, group);
    }
    const summary = (note: Json) => summaryOf(note, children.get(note.id as string)?.length ?? 0);
    const byPosition = (a: Json, b: Json) => {
      const pa = String(a.position ?? '');
      const pb = String(b.position ?? '');
      return pa < pb ? -1 : pa > pb ? 1 : String(a.id) < String(b.id) ? -1 : 1;
    };
    const items: WriteItem[] = [];
    let lists = 0;
    for (const [parent, group] of children) {
      if (group.length > walkLimits.listChildren) continue;
      if (lists >= walkLimits.lists) break;
      lists += 1;
      const query = new URLSearchParams({ parent, view: '' }).toString();
      const value = { items: [...group].sort(byPosition).map(summary), cursor: null, parent: parent || null, view: '' };
      items.push({ path: `/workspaces/${workspace}/pages?${query}`, workspace, value, priority: 1 });
    }
    let chains = 0;
    for (const note of notes) {
      if (chains >= walkLimits.chains) break;
      const chain: Json[] = [];
      const seen = new Set([note.id as string]);
      let parent = parentOf(note);
      let complete = true;
      while (parent !== '') {
        const next = byId.get(parent);
        if (!next || seen.has(parent) || chain.length >= walkLimits.depth) {
          complete = false;
          break;
        }
        seen.add(parent);
        chain.unshift(summary(next));
        parent = parentOf(next);
      }
      if (!complete) continue;
      chains += 1;
      items.push({ path: `/workspaces/${workspace}/pages/${note.id}/ancestors`, workspace, value: { items: chain }, priority: 1 });
    }
    if (this.env.user()?.id === userId) await this.write(actor, items);
  }
}

// Whether two notes hold the same members with the same values (in any order). A note's members
// are mostly strings and numbers, compared as they are; another value is compared by its JSON text.
function sameValues(a: Json, b: Json): boolean {
  const names = Object.keys(a);
  if (names.length !== Object.keys(b).length) return false;
  return names.every((name) => {
    if (!Object.hasOwn(b, name)) return false;
    const x = a[name];
    const y = b[name];
    if (x === y) return true;
    if (typeof x !== 'object' || typeof y !== 'object' || x === null || y === null) return false;
    return JSON.stringify(x) === JSON.stringify(y);
  });
}
