// The live side of one open collaborative note: presence on the note, the relay connection with
// the other people editing it (and public watchers), and the road of the shared-editing updates
// into the change queue. The editor binding turns keystrokes into updates of `doc`; this class
// decides who hears about them and when.
import { takeNewcomers } from './newcomers';
import * as Y from 'yjs';
import type { RelayHost, RelayMessage } from '../relay/client';
import { fromBase64, toBase64 } from './codec';

export const noteBatchMs = 80;
export const caretDelayMs = 80;
export const castMs = 1_000;
export const slowCastMs = 10_000;
export const queueDelayMs = 400;
export const savedReadDelayMs = 500;
export const presenceRefreshMs = 60_000;
export const maxNoteChars = 24_000;
export const maxCastChars = 96_000;

/** Origins of changes to `doc` that came from elsewhere and must not be sent again. */
export const remoteOrigin = Symbol('remote');
export const loadOrigin = Symbol('load');

export interface Person {
  session: string;
  user_id: string;
  name: string;
  color: string;
  /** Whether their relay connection is in the room; false until it joins. */
  live?: boolean;
}

export interface Caret {
  name: string;
  color: string;
  anchor: unknown;
  head: unknown;
}

export interface PresenceAnswer {
  session: string;
  secret: string;
  people: Person[];
  socket: string;
  watch?: { watching?: number; link?: { id: string } | null; published?: boolean };
}

export interface RelayLike {
  connect(): void;
  send(message: RelayMessage): boolean;
  check(): void;
  dispose(): void;
  readonly isLive: boolean;
}

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface LiveNoteDeps {
  noteId: string;
  doc: Y.Doc;
  request<T>(path: string, method?: string, body?: unknown): Promise<T>;
  /** Queues a collaboration change carrying `update` (Base64) for the service. */
  queue(update: string): Promise<unknown>;
  /** Saves the note's Markdown now rather than after the usual pause. */
  saveSoon(): void;
  relay(host: RelayHost): RelayLike;
  timers: Timers;
  onPeople(people: Person[]): void;
  onCarets(carets: ReadonlyMap<string, Caret>): void;
  onError?(message: string): void;
}

export class LiveNote {
  private presence: PresenceAnswer | null = null;
  private relay: RelayLike | null = null;
  private open = true;
  private others: Person[] = [];
  private announced = new Set<string>();
  private watching = 0;
  private slow = false;
  private castFull = false;
  private announceSaved = false;
  /** What the service is known to hold; queued updates carry everything past it. */
  private serviceVector: Uint8Array = new Uint8Array([0]);
  private noteUpdates: Uint8Array[] = [];
  private castUpdates: Uint8Array[] = [];
  private timers = new Map<string, unknown>();
  private caret: { anchor: unknown; head: unknown } | null = null;
  private carets = new Map<string, Caret>();
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => this.localUpdate(update, origin);

  constructor(private readonly deps: LiveNoteDeps) {}

  /** Reads the note's shared state from the service into the document. */
  async load(): Promise<void> {
    const answer = await this.deps.request<{ state: string | null }>(`/collaboration/${encodeURIComponent(this.deps.noteId)}`);
    if (answer?.state) Y.applyUpdate(this.deps.doc, fromBase64(answer.state), loadOrigin);
    this.serviceVector = Y.encodeStateVector(this.deps.doc);
  }

  /** Starts listening to the document and joins the note's relay room. */
  start(): void {
    this.deps.doc.on('update', this.onUpdate);
    this.relay = this.deps.relay(this.relayHost());
    // Whatever the document holds beyond the service's copy (a first state built from Markdown)
    // goes to the service.
    if (this.pendingForService()) this.later('queue', queueDelayMs, () => void this.flushQueue());
    void this.refreshPresence();
  }

  get people(): readonly Person[] {
    return this.others;
  }

  /** The local selection as positions that survive concurrent edits, or null without one. */
  caretChanged(selection: { anchor: unknown; head: unknown } | null): void {
    this.caret = selection;
    this.later('caret', caretDelayMs, () => this.sendCaret());
  }

  /** The queue sent a collaboration change of this note; its answer names the service's state. */
  serviceSynced(result: { state_vector?: unknown } | null | undefined): void {
    if (typeof result?.state_vector === 'string') {
      try {
        this.serviceVector = fromBase64(result.state_vector);
      } catch {
        // A malformed answer only costs a larger next update.
      }
    }
    if (this.announceSaved && !this.pendingForService()) {
      this.announceSaved = false;
      this.relay?.send({ type: 'saved' });
    }
  }

  /** A public link of this note ended: its watchers are told, and the watch state is read again. */
  linkEnded(link: string): void {
    this.relay?.send({ type: 'end', link });
    void this.refreshPresence();
  }

  /** Hands what is not queued yet to the queue and leaves the room. */
  async dispose(): Promise<void> {
    if (!this.open) return;
    this.open = false;
    for (const handle of this.timers.values()) this.deps.timers.clear(handle);
    this.timers.clear();
    this.deps.doc.off('update', this.onUpdate);
    this.relay?.dispose();
    this.relay = null;
    await this.flushQueue();
  }

  async flushQueue(): Promise<void> {
    this.clear('queue');
    const update = this.pendingForService();
    if (!update) return;
    try {
      // Every entry carries all that the service has not confirmed yet, because the queue folds
      // a newer collaboration change of the note into an unsent older one by replacing its data.
      await this.deps.queue(toBase64(update));
    } catch (error) {
      this.deps.onError?.(error instanceof Error ? error.message : String(error));
    }
  }

  private pendingForService(): Uint8Array | null {
    const update = Y.encodeStateAsUpdate(this.deps.doc, this.serviceVector);
    // An update without structs or deletions is two zero bytes.
    return update.length > 2 ? update : null;
  }

  private relayHost(): RelayHost {
    return {
      url: () => this.presence?.socket ?? '',
      hello: () =>
        this.open && this.presence ? { type: 'hello', room: this.deps.noteId, session: this.presence.session, secret: this.presence.secret } : null,
      quiet: () => this.others.length === 0 && this.watching === 0,
      up: () => {
        this.announced.clear();
        this.announce();
        this.sendCaret();
      },
      down: () => {},
      message: (m) => this.receive(m),
      // A session the relay no longer knows (the service restarted, the presence expired) is
      // replaced by a fresh one; the next connection uses it.
      refused: (reason) => reason === 'unauthorized' && void this.refreshPresence(true),
    };
  }

  private async refreshPresence(fresh = false): Promise<void> {
    this.later('presence', presenceRefreshMs, () => void this.refreshPresence());
    try {
      const body = this.presence && !fresh ? { session: this.presence.session, secret: this.presence.secret } : {};
      const answer = await this.deps.request<PresenceAnswer>(`/collaboration/${encodeURIComponent(this.deps.noteId)}/presence`, 'POST', body);
      if (!this.open) return;
      this.presence = answer;
      this.watching = Math.max(0, Number(answer.watch?.watching ?? 0));
      this.others = (answer.people ?? []).filter((p) => p.session !== answer.session);
      for (const from of [...this.carets.keys()]) if (!this.others.some((p) => p.session === from)) this.carets.delete(from);
      this.deps.onPeople(this.others);
      this.deps.onCarets(this.carets);
      // The same relay client goes on with the new session at its next attempt, so a relay that
      // keeps refusing is still only retried after its back-off.
      this.relay?.connect();
      this.announce();
    } catch {
      // Presence is best effort: the editor works alone and tries again at the next refresh.
    }
  }

  /** Tells people who arrived since the last time that this editor is here, with its state. */
  private announce(): void {
    if (!this.relay?.isLive || !takeNewcomers(this.others, this.announced)) return;
    this.relay.send({ type: 'here' });
    const whole = toBase64(Y.encodeStateAsUpdate(this.deps.doc));
    if (whole.length <= maxNoteChars) {
      this.relay.send({ type: 'note', update: whole });
    } else {
      this.announceSaved = true;
      this.deps.saveSoon();
      void this.flushQueue().then(() => this.serviceSynced(null));
    }
  }

  private receive(m: RelayMessage): void {
    switch (m.type) {
      case 'note':
        if (typeof m.update === 'string') this.applyRemote(m.update);
        break;
      case 'caret': {
        const from = typeof m.from === 'string' ? m.from : '';
        if (!from) break;
        if (m.anchor === undefined || m.head === undefined) this.carets.delete(from);
        else
          this.carets.set(from, {
            name: typeof m.name === 'string' ? m.name : '',
            color: typeof m.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(m.color) ? m.color : '#888888',
            anchor: m.anchor,
            head: m.head,
          });
        this.deps.onCarets(this.carets);
        break;
      }
      case 'people':
        void this.refreshPresence();
        break;
      case 'watcher':
        this.watching = Math.max(1, this.watching);
        this.castFull = true;
        this.deps.saveSoon();
        this.later('queue', queueDelayMs, () => void this.flushQueue());
        this.later('cast', this.slow ? slowCastMs : castMs, () => this.sendCast());
        break;
      case 'saved':
        this.later('saved', savedReadDelayMs, () => void this.readService());
        break;
      case 'slow':
        this.slow = true;
        break;
    }
  }

  private applyRemote(update: string): void {
    try {
      Y.applyUpdate(this.deps.doc, fromBase64(update), remoteOrigin);
    } catch {
      // A broken update from a peer is ignored; the service's copy stays the reference.
    }
  }

  private async readService(): Promise<void> {
    try {
      const answer = await this.deps.request<{ state: string | null }>(`/collaboration/${encodeURIComponent(this.deps.noteId)}`);
      if (this.open && answer?.state) Y.applyUpdate(this.deps.doc, fromBase64(answer.state), remoteOrigin);
    } catch {
      // The next "saved" or the next opening of the note reads it again.
    }
  }

  private localUpdate(update: Uint8Array, origin: unknown): void {
    if (origin === remoteOrigin || origin === loadOrigin || !this.open) return;
    this.noteUpdates.push(update);
    if (!this.timers.has('note')) this.later('note', noteBatchMs, () => this.sendNote());
    if (this.watching > 0) {
      this.castUpdates.push(update);
      if (!this.timers.has('cast')) this.later('cast', this.slow ? slowCastMs : castMs, () => this.sendCast());
    }
    if (!this.timers.has('queue')) this.later('queue', queueDelayMs, () => void this.flushQueue());
  }

  private sendNote(): void {
    const updates = this.noteUpdates;
    this.noteUpdates = [];
    if (updates.length === 0 || this.others.length === 0) return;
    const text = toBase64(updates.length === 1 ? updates[0] : Y.mergeUpdates(updates));
    // A larger update reaches the others through the service once it is saved.
    if (text.length > maxNoteChars || !this.relay?.send({ type: 'note', update: text })) this.announceSaved = true;
  }

  private sendCast(): void {
    const updates = this.castUpdates;
    this.castUpdates = [];
    if (this.watching === 0) return;
    const bytes = this.castFull ? Y.encodeStateAsUpdate(this.deps.doc) : updates.length === 0 ? null : Y.mergeUpdates(updates);
    if (!bytes) return;
    const text = toBase64(bytes);
    if (text.length > maxCastChars) return;
    if (this.relay?.send({ type: 'cast', update: text })) this.castFull = false;
  }

  private sendCaret(): void {
    if (this.others.length === 0) return;
    this.relay?.send(this.caret ? { type: 'caret', anchor: this.caret.anchor, head: this.caret.head } : { type: 'caret' });
  }

  private later(name: string, ms: number, run: () => void): void {
    this.clear(name);
    this.timers.set(
      name,
      this.deps.timers.set(() => {
        this.timers.delete(name);
        if (this.open) run();
      }, ms),
    );
  }

  private clear(name: string): void {
    const handle = this.timers.get(name);
    if (handle === undefined) return;
    this.timers.delete(name);
    this.deps.timers.clear(handle);
  }
}
