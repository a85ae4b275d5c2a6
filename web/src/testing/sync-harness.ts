// A change queue on virtual time over an in-memory database, with a small stand-in for the
// service's mutations call that applies changes under the same revision rules as the service.
import { IDBFactory } from 'fake-indexeddb';
import { APIError, ConflictError } from '../net/errors';
import { ChangeQueue, type QueueEnvironment } from '../sync/queue';
import { openChangeStore, noSealer, type Sealer } from '../sync/store';
import type { Command, NoteItem } from '../sync/types';
import { MemoryStorage } from './memory-storage';

export const userA = '00000000-0000-4000-8000-00000000000a';
export const userB = '00000000-0000-4000-8000-00000000000b';
export const api = 'http://api.test';
export const wsA = `us-west-2:${userA}`;

/** Lets pending promises, database requests and their callbacks run. */
export async function settle(rounds = 60): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export class VirtualClock {
  now = Date.UTC(2030, 0, 1);
  private timers: { at: number; run: () => void }[] = [];

  setTimer = (run: () => void, ms: number): (() => void) => {
    const timer = { at: this.now + ms, run };
    this.timers.push(timer);
    return () => {
      this.timers = this.timers.filter((t) => t !== timer);
    };
  };

  /** Moves time on, running each timer at its moment. */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = Math.max(this.now, due.at);
      due.run();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

export interface Call {
  path: string;
  method: string;
  body: Command | Record<string, unknown> | undefined;
  /** Whether the caller handed over the body's JSON text, which is then what was sent. */
  asText: boolean;
}

/** The service as far as the queue talks to it. */
export class FakeService {
  notes = new Map<string, NoteItem>();
  folders = new Map<string, Record<string, unknown>>();
  calls: Call[] = [];
  /** Failures for the next mutation calls, in order. */
  failures: unknown[] = [];
  /** While set, mutation calls wait until `release` is called. */
  holding = false;
  private held: (() => void)[] = [];
  private answers = new Map<string, unknown>();

  release(): void {
    const waiting = this.held;
    this.held = [];
    for (const go of waiting) go();
  }

  get mutations(): Command[] {
    return this.calls.filter((c) => c.path.endsWith('/mutations')).map((c) => c.body as Command);
  }

  seedNote(note: Partial<NoteItem> & { id: string }): NoteItem {
    const full: NoteItem = {
      workspace_id: wsA,
      title: '',
      body: '',
      collection_id: null,
      parent_id: null,
      kind: 'markdown',
      pinned: false,
      deleted_at: null,
      created_at: '2030-01-01T00:00:00.000Z',
      position: '',
      child_count: 0,
      revision: 1,
      ...note,
    };
    this.notes.set(full.id, full);
    return structuredClone(full);
  }

  request = async <T>(path: string, method = 'GET', body?: unknown, options: { signal?: AbortSignal; json?: string } = {}): Promise<T> => {
    // As the request helper does, a body's JSON text given with it is what goes out.
    const sent = options.json !== undefined ? JSON.parse(options.json) : structuredClone(body);
    body = sent;
    this.calls.push({ path, method, body: sent as Call['body'], asText: options.json !== undefined });
    if (path.endsWith('/mutations') && this.holding) {
      await new Promise<void>((resolve, reject) => {
        this.held.push(resolve);
        options.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    if (path.endsWith('/mutations') && this.failures.length > 0) throw this.failures.shift();
    if (method === 'GET') {
      const note = this.notes.get(decodeURIComponent(path.split('/').pop()!));
      if (!note) throw new APIError('Note not found.', 404);
      return structuredClone(note) as T;
    }
    const command = body as Command;
    const replay = this.answers.get(command.request_id);
    if (replay !== undefined) return structuredClone(replay) as T;
    const answer = this.apply(command);
    this.answers.set(command.request_id, answer);
    return structuredClone(answer) as T;
  };

  private apply(command: Command): unknown {
    const { kind, id, data, revision } = command;
    if (kind === 'create-note') {
      const note = this.seedNote({ ...(data as Partial<NoteItem>), id, revision: 1 });
      return note;
    }
    if (kind === 'update-note' || kind === 'move-page') {
      const note = this.notes.get(id);
      if (!note) throw new APIError('Note not found.', 404);
      if (revision !== note.revision) throw new ConflictError();
      const next = { ...note, ...(data as Partial<NoteItem>), revision: note.revision + 1 };
      this.notes.set(id, next);
      return structuredClone(next);
    }
    if (kind.includes('folder')) {
      const folder = { ...(this.folders.get(id) ?? { id, workspace_id: wsA, revision: 0 }), ...data };
      folder.revision = (folder.revision as number) + 1;
      this.folders.set(id, folder);
      return structuredClone(folder);
    }
    return { id };
  }
}

export interface Harness {
  queue: ChangeQueue;
  clock: VirtualClock;
  service: FakeService;
  events: { name: string; detail: unknown }[];
  posted: unknown[];
  saved: { name: string; text: string }[];
  drafts: MemoryStorage;
  state: { user: string | null; online: boolean };
  env: QueueEnvironment;
}

export interface HarnessOptions {
  indexedDB?: IDBFactory | null;
  local?: MemoryStorage | null;
  sealer?: Sealer;
  clock?: VirtualClock;
  service?: FakeService;
  user?: string | null;
  online?: boolean;
}

let counter = 0;

export function uuid(): string {
  counter += 1;
  return `00000000-0000-4000-8000-${counter.toString(16).padStart(12, '0')}`;
}

/** A queue as one window sees it; pass the same database to a second one for another window. */
export async function harness(options: HarnessOptions = {}): Promise<Harness> {
  const clock = options.clock ?? new VirtualClock();
  const service = options.service ?? new FakeService();
  const state = { user: options.user === undefined ? userA : options.user, online: options.online ?? true };
  const events: Harness['events'] = [];
  const posted: unknown[] = [];
  const saved: Harness['saved'] = [];
  const drafts = new MemoryStorage();
  const target = new EventTarget();
  const record = (event: Event) => events.push({ name: event.type, detail: (event as CustomEvent).detail });
  for (const name of [
    'pindral-mutation-enqueued',
    'pindral-storage-changed',
    'pindral-collaboration-synced',
    'pindral-mutation-synced',
    'pindral-pending-discarded',
    'pindral-local-storage-error',
  ]) {
    target.addEventListener(name, record);
  }
  const env: QueueEnvironment = {
    apiOrigin: api,
    identityRegion: 'us-west-2',
    user: () => (state.user ? { id: state.user } : null),
    request: service.request as QueueEnvironment['request'],
    store: openChangeStore({
      indexedDB: options.indexedDB === undefined ? new IDBFactory() : options.indexedDB,
      local: options.local === undefined ? new MemoryStorage() : options.local,
      sealer: options.sealer ?? noSealer,
      uuid,
    }),
    now: () => clock.now,
    setTimer: clock.setTimer,
    online: () => state.online,
    uuid,
    events: target,
    channel: { postMessage: (message: unknown) => posted.push(message) },
    drafts,
    saveText: async (name, text) => {
      saved.push({ name, text });
    },
  };
  const queue = new ChangeQueue(env);
  await queue.activate();
  await settle();
  return { queue, clock, service, events, posted, saved, drafts, state, env };
}
