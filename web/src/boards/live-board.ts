// The live side of one open shared drawing board: presence on the board, the relay connection
// with the other people drawing on it, the drawing elements they exchange and their cursors.
// What is stored still goes through the change queue as the drawing's saves; the relay only
// carries what is useful while people are present, so everything sent here may be lost.
import type { RelayHost, RelayMessage } from '../relay/client';
import type { Person, RelayLike, Timers } from '../collab/live-note';
import { takeNewcomers } from '../collab/newcomers';

export const drawPaceMs = 80;
export const cursorPaceMs = 80;
export const maxDrawElements = 100;
export const maxDrawBytes = 24_000;
export const savedReadDelayMs = 500;
export const presenceRefreshMs = 60_000;

/** A drawing element as far as the board looks into it; the rest travels as it is. */
export interface BoardElement {
  id: string;
  type: string;
  version: number;
  versionNonce?: number;
  isDeleted?: boolean;
  fileId?: string | null;
  [field: string]: unknown;
}

export interface BoardScene {
  elements: readonly BoardElement[];
  /** The images the editor holds, by file id. */
  files: Readonly<Record<string, unknown>>;
}

export interface BoardJoin {
  board: string;
  session: string;
  secret: string;
  people: Person[];
  socket: string;
  can_draw: boolean;
}

export interface Cursor {
  name: string;
  color: string;
  x: number;
  y: number;
}

export interface LiveBoardDeps {
  boardId: string;
  request<T>(path: string, method?: string, body?: unknown): Promise<T>;
  relay(host: RelayHost): RelayLike;
  timers: Timers;
  now(): number;
  /** What the editor shows now. */
  scene(): BoardScene;
  /** Shows these elements (and adds these images) in the editor. */
  apply(elements: BoardElement[], files?: Record<string, unknown>): void;
  /** Reads the board's stored scene from the service. */
  loadSaved(): Promise<{ elements?: unknown; files?: unknown } | null>;
  onPeople(people: Person[]): void;
  onCursors(cursors: ReadonlyMap<string, Cursor>): void;
}

const encoder = new TextEncoder();
const byteLength = (text: string) => encoder.encode(text).length;

function isElement(value: unknown): value is BoardElement {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const e = value as Record<string, unknown>;
  return typeof e.id === 'string' && e.id !== '' && typeof e.type === 'string' && Number.isFinite(e.version);
}

/** Whether `incoming` replaces `local`: a higher version wins, a tie goes to the lower nonce. */
function newer(incoming: BoardElement, local: BoardElement | undefined): boolean {
  if (!local) return true;
  if (incoming.version !== local.version) return incoming.version > local.version;
  return (incoming.versionNonce ?? 0) < (local.versionNonce ?? 0);
}

/**
 * Merges elements received from elsewhere into the local ones, element by element by version.
 * An image is taken only when it is deleted or its file is known here (otherwise it would show as
 * a broken picture; it arrives with the saved board). Malformed entries are skipped. Answers the
 * merged list (local order, new elements after) and the elements taken, or null when none was.
 */
export function mergeElements(
  local: readonly BoardElement[],
  incoming: readonly unknown[],
  hasFile: (id: string) => boolean,
): { elements: BoardElement[]; taken: BoardElement[] } | null {
  const byId = new Map(local.map((e) => [e.id, e]));
  const taken = new Map<string, BoardElement>();
  for (const value of incoming) {
    if (!isElement(value)) continue;
    if (value.type === 'image' && !value.isDeleted && !(typeof value.fileId === 'string' && hasFile(value.fileId))) continue;
    if (!newer(value, taken.get(value.id) ?? byId.get(value.id))) continue;
    taken.set(value.id, value);
  }
  if (taken.size === 0) return null;
  const elements = local.map((e) => taken.get(e.id) ?? e);
  for (const e of taken.values()) if (!byId.has(e.id)) elements.push(e);
  return { elements, taken: [...taken.values()] };
}

/**
 * Splits elements into "draw" batches of at most `maxCount` elements whose JSON takes at most
 * `maxBytes` bytes (UTF-8, the elements and the commas between them). An element larger than
 * that on its own is left out and named in `tooLarge`.
 */
export function drawBatches(elements: readonly BoardElement[], maxCount = maxDrawElements, maxBytes = maxDrawBytes) {
  const batches: BoardElement[][] = [];
  const tooLarge: BoardElement[] = [];
  let batch: BoardElement[] = [];
  let bytes = 0;
  for (const e of elements) {
    const size = byteLength(JSON.stringify(e));
    if (size > maxBytes) {
      tooLarge.push(e);
      continue;
    }
    const added = batch.length === 0 ? size : size + 1;
    if (batch.length === maxCount || bytes + added > maxBytes) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    bytes += batch.length === 0 ? size : size + 1;
    batch.push(e);
  }
  if (batch.length > 0) batches.push(batch);
  return { batches, tooLarge };
}

const validColour = (value: unknown) => (typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value) ? value : '#888888');

export class LiveBoard {
  private join: BoardJoin | null = null;
  private relay: RelayLike | null = null;
  private open = true;
  private canDraw = false;
  private others: Person[] = [];
  private announced = new Set<string>();
  /** The version of each element the others have (sent, received or not worth sending). */
  private known = new Map<string, number>();
  /** Images the board was saved with: only those may be sent, their file is on the service. */
  private savedImages = new Set<string>();
  /** Something was left out of the relay (an unsaved image, a large element): announce the next save. */
  private heldBack = false;
  private cursor: { x: number; y: number } | null = null;
  private cursors = new Map<string, Cursor>();
  private lastSent = { draw: -Infinity, cursor: -Infinity };
  private timers = new Map<string, unknown>();

  constructor(private readonly deps: LiveBoardDeps) {}

  /** Starts from the shown scene (its elements are what the service holds) and joins the board. */
  start(): void {
    for (const e of this.deps.scene().elements) {
      this.known.set(e.id, e.version);
      if (e.type === 'image') this.savedImages.add(e.id);
    }
    this.relay = this.deps.relay(this.relayHost());
    void this.refreshJoin();
  }

  get people(): readonly Person[] {
    return this.others;
  }

  /** The editor's elements changed. */
  sceneChanged(): void {
    this.paced('draw', drawPaceMs, () => this.sendDraw(false));
  }

  /** The pointer moved over the board (scene coordinates), or left it. */
  pointerMoved(point: { x: number; y: number } | null): void {
    this.cursor = point && Number.isFinite(point.x) && Number.isFinite(point.y) ? { x: point.x, y: point.y } : null;
    this.paced('cursor', cursorPaceMs, () => this.sendCursor());
  }

  /**
   * The service stored this scene of the board: its images may now travel, and the others are
   * told to read the board when something was left out of the relay.
   */
  boardSaved(scene: { elements?: unknown }): void {
    if (!this.open || !Array.isArray(scene.elements)) return;
    let images = false;
    for (const e of scene.elements) {
      if (isElement(e) && e.type === 'image' && !e.isDeleted && !this.savedImages.has(e.id)) {
        this.savedImages.add(e.id);
        images = true;
      }
    }
    if (this.heldBack && this.canDraw && this.relay?.send({ type: 'saved' })) this.heldBack = false;
    if (images) this.sceneChanged();
  }

  dispose(): void {
    if (!this.open) return;
    this.open = false;
    for (const handle of this.timers.values()) this.deps.timers.clear(handle);
    this.timers.clear();
    this.relay?.dispose();
    this.relay = null;
  }

  private relayHost(): RelayHost {
    return {
      url: () => this.join?.socket ?? '',
      hello: () =>
        this.open && this.join ? { type: 'hello', room: this.deps.boardId, session: this.join.session, secret: this.join.secret } : null,
      quiet: () => this.others.length === 0,
      up: () => {
        this.announced.clear();
        this.announce();
        this.sendCursor();
      },
      // Without the relay nobody's pointer is known any more.
      down: () => {
        if (this.cursors.size === 0) return;
        this.cursors.clear();
        this.deps.onCursors(this.cursors);
      },
      message: (m) => this.receive(m),
      refused: (reason) => reason === 'unauthorized' && void this.refreshJoin(true),
    };
  }

  private async refreshJoin(fresh = false): Promise<void> {
    this.later('join', presenceRefreshMs, () => void this.refreshJoin());
    try {
      const body = this.join && !fresh ? { session: this.join.session, secret: this.join.secret } : {};
      const answer = await this.deps.request<BoardJoin>(`/boards/${encodeURIComponent(this.deps.boardId)}/join`, 'POST', body);
      if (!this.open) return;
      this.join = answer;
      this.canDraw = answer.can_draw === true;
      this.others = (answer.people ?? []).filter((p) => p.session !== answer.session);
      let gone = false;
      for (const from of [...this.cursors.keys()]) {
        if (!this.others.some((p) => p.session === from)) gone = this.cursors.delete(from) || gone;
      }
      this.deps.onPeople(this.others);
      if (gone) this.deps.onCursors(this.cursors);
      this.relay?.connect();
      this.announce();
    } catch {
      // Presence is best effort: the board works alone and tries again at the next refresh.
    }
  }

  /** Tells people who arrived since the last time that this board is here, with its elements. */
  private announce(): void {
    if (!this.relay?.isLive || !takeNewcomers(this.others, this.announced)) return;
    this.relay.send({ type: 'here' });
    this.sendDraw(true);
  }

  private receive(m: RelayMessage): void {
    switch (m.type) {
      case 'draw':
        if (Array.isArray(m.elements)) this.merge(m.elements);
        break;
      case 'cursor': {
        const from = typeof m.from === 'string' ? m.from : '';
        if (!from) break;
        const c = m.cursor as { x?: unknown; y?: unknown } | null | undefined;
        if (c && typeof c === 'object' && Number.isFinite(c.x) && Number.isFinite(c.y)) {
          this.cursors.set(from, { name: typeof m.name === 'string' ? m.name : '', color: validColour(m.color), x: c.x as number, y: c.y as number });
        } else this.cursors.delete(from);
        this.deps.onCursors(this.cursors);
        break;
      }
      case 'people':
        void this.refreshJoin();
        break;
      case 'saved':
        this.later('saved', savedReadDelayMs, () => void this.readSaved());
        break;
    }
  }

  private merge(incoming: readonly unknown[], files?: Record<string, unknown>): void {
    const shown = this.deps.scene();
    const known = (id: string) => id in shown.files || (files !== undefined && id in files);
    const merged = mergeElements(shown.elements, incoming, known);
    if (!merged) {
      if (files && Object.keys(files).length > 0) this.deps.apply([...shown.elements], files);
      return;
    }
    this.deps.apply(merged.elements, files);
    // What came from elsewhere is not sent on again, at the version the editor shows it with.
    const taken = new Map(merged.taken.map((e) => [e.id, e.version]));
    for (const e of this.deps.scene().elements) if (taken.has(e.id)) taken.set(e.id, e.version);
    for (const [id, version] of taken) this.known.set(id, version);
  }

  private async readSaved(): Promise<void> {
    try {
      const saved = await this.deps.loadSaved();
      if (!this.open || !saved || !Array.isArray(saved.elements)) return;
      const files = saved.files && typeof saved.files === 'object' && !Array.isArray(saved.files) ? (saved.files as Record<string, unknown>) : {};
      for (const e of saved.elements) if (isElement(e) && e.type === 'image') this.savedImages.add(e.id);
      this.merge(saved.elements, files);
    } catch {
      // The next "saved" or the next opening of the board reads it again.
    }
  }

  /** Sends the elements changed since the last time (all of them for people who just arrived). */
  private sendDraw(all: boolean): void {
    const { elements } = this.deps.scene();
    const changed: BoardElement[] = [];
    for (const e of elements) {
      if (!all && this.known.get(e.id) === e.version) continue;
      // An image travels once its file is stored; the others would not have it before.
      if (e.type === 'image' && !e.isDeleted && !this.savedImages.has(e.id)) {
        this.heldBack = true;
        continue;
      }
      changed.push(e);
    }
    if (changed.length === 0) return;
    const sending = this.canDraw && this.others.length > 0 && this.relay?.isLive === true;
    if (!sending) {
      // Nobody hears it now; people who arrive later get every element.
      for (const e of changed) this.known.set(e.id, e.version);
      return;
    }
    const { batches, tooLarge } = drawBatches(changed);
    for (const e of tooLarge) this.known.set(e.id, e.version);
    if (tooLarge.length > 0) this.heldBack = true;
    for (const batch of batches) {
      if (!this.relay?.send({ type: 'draw', elements: batch })) {
        // The relay's buffer is full or the connection dropped: what is left goes next time.
        this.paced('draw', drawPaceMs, () => this.sendDraw(false));
        return;
      }
      for (const e of batch) this.known.set(e.id, e.version);
    }
  }

  private sendCursor(): void {
    if (this.others.length === 0) return;
    this.relay?.send(this.cursor ? { type: 'cursor', x: this.cursor.x, y: this.cursor.y } : { type: 'cursor' });
  }

  /** Runs `run` now when it last ran `ms` ago or longer, else once when that time is up. */
  private paced(name: 'draw' | 'cursor', ms: number, run: () => void): void {
    if (this.timers.has(name) || !this.open) return;
    const wait = this.lastSent[name] + ms - this.deps.now();
    const go = () => {
      this.lastSent[name] = this.deps.now();
      run();
    };
    if (wait <= 0) go();
    else this.later(name, wait, go);
  }

  private later(name: string, ms: number, run: () => void): void {
    const old = this.timers.get(name);
    if (old !== undefined) this.deps.timers.clear(old);
    this.timers.set(
      name,
      this.deps.timers.set(() => {
        this.timers.delete(name);
        if (this.open) run();
      }, ms),
    );
  }
}
