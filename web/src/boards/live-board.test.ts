import { describe, expect, it } from 'vitest';
import { ManualTimers } from '../testing/manual-timers';
import type { RelayHost, RelayMessage } from '../relay/client';
import type { Person } from '../collab/live-note';
import { LiveBoard, drawBatches, mergeElements, type BoardElement, type BoardJoin, type Cursor } from './live-board';


const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const el = (id: string, version: number, extra: Partial<BoardElement> = {}): BoardElement => ({ id, type: 'rectangle', version, versionNonce: 1, ...extra });

const person = (session: string): Person => ({ session, user_id: `u-${session}`, name: `Name ${session}`, color: '#123456' });

/** One board with a fake editor, a fake join route and a relay that records what it sends. */
function setup({ elements = [] as BoardElement[], files = {} as Record<string, unknown>, canDraw = true, others = [person('b')] } = {}) {
  const clock = new ManualTimers(1_000);
  const editor = { elements: [...elements], files: { ...files } };
  const sent: RelayMessage[] = [];
  const applied: BoardElement[][] = [];
  let host: RelayHost | null = null;
  let live = false;
  let sendOk = true;
  let people = others;
  let cursors: ReadonlyMap<string, Cursor> = new Map();
  let saved: { elements: unknown; files: unknown } | null = null;
  const board = new LiveBoard({
    boardId: 'board-1',
    request: async <T,>(path: string, method?: string) => {
      expect([path, method]).toEqual(['/boards/board-1/join', 'POST']);
      return { board: 'board-1', session: 'a', secret: 's', socket: 'ws://relay', can_draw: canDraw, people: [person('a'), ...people] } as BoardJoin as T;
    },
    relay: (h) => {
      host = h;
      return {
        connect: () => {
          if (!live && h.hello()) {
            live = true;
            h.up();
          }
        },
        send: (m) => {
          if (!live || !sendOk) return false;
          sent.push(m);
          return true;
        },
        check: () => {},
        dispose: () => (live = false),
        get isLive() {
          return live;
        },
      };
    },
    timers: { set: clock.set, clear: clock.clear },
    now: () => clock.t,
    scene: () => ({ elements: editor.elements, files: editor.files }),
    apply: (next, more) => {
      editor.elements = next;
      if (more) Object.assign(editor.files, more);
      applied.push(next);
    },
    loadSaved: async () => saved,
    onPeople: () => {},
    onCursors: (c) => (cursors = new Map(c)),
  });
  return {
    board,
    clock,
    editor,
    sent,
    applied,
    draws: () => sent.filter((m) => m.type === 'draw').map((m) => (m.elements as BoardElement[]).map((e) => `${e.id}@${e.version}`)),
    receive: (m: RelayMessage) => host!.message(m),
    down: () => host!.down(),
    setPeople: (next: Person[]) => (people = next),
    setSendOk: (ok: boolean) => (sendOk = ok),
    setSaved: (s: typeof saved) => (saved = s),
    cursors: () => cursors,
    edit(...changed: BoardElement[]) {
      for (const e of changed) {
        const i = editor.elements.findIndex((x) => x.id === e.id);
        if (i >= 0) editor.elements[i] = e;
        else editor.elements.push(e);
      }
      board.sceneChanged();
    },
  };
}

describe('mergeElements', () => {
  const local = [el('a', 3, { versionNonce: 50 }), el('b', 2)];
  it.each([
    ['a higher version replaces the local element in place', [el('a', 4)], ['a@4', 'b@2']],
    ['a lower version is ignored', [el('a', 2)], null],
    ['the same version goes to the lower nonce', [el('a', 3, { versionNonce: 10 })], ['a@3', 'b@2']],
    ['the same version with a higher nonce is ignored', [el('a', 3, { versionNonce: 90 })], null],
    ['a new element is added after the local ones', [el('c', 1)], ['a@3', 'b@2', 'c@1']],
    ['an image whose file is unknown waits', [el('i', 1, { type: 'image', fileId: 'f-missing' })], null],
    ['an image whose file is known is taken', [el('i', 1, { type: 'image', fileId: 'f1' })], ['a@3', 'b@2', 'i@1']],
    ['a deleted image is taken without its file', [el('i', 2, { type: 'image', fileId: 'f-missing', isDeleted: true })], ['a@3', 'b@2', 'i@2']],
    ['malformed entries are skipped', [null, 'x', { id: 'n' }, { id: 'v', type: 'line', version: 'NaN' }, [el('z', 1)]], null],
    ['of two copies in one message the newer wins', [el('c', 2), el('c', 5), el('c', 3)], ['a@3', 'b@2', 'c@5']],
  ])('%s', (_name, incoming, expected) => {
    const merged = mergeElements(local, incoming as unknown[], (id) => id === 'f1');
    expect(merged && merged.elements.map((e) => `${e.id}@${e.version}`)).toEqual(expected);
  });
});

describe('drawBatches', () => {
  it('keeps every batch within 100 elements and 24,000 bytes of UTF-8, and leaves out larger elements', () => {
    const small = Array.from({ length: 250 }, (_, i) => el(`s${i}`, 1));
    const wide = Array.from({ length: 5 }, (_, i) => el(`w${i}`, 1, { text: 'é'.repeat(5_000) }));
    const huge = el('huge', 1, { text: 'x'.repeat(24_001) });
    const { batches, tooLarge } = drawBatches([...small, huge, ...wide]);
    expect(tooLarge.map((e) => e.id)).toEqual(['huge']);
    for (const batch of batches) {
      expect(batch.length).toBeLessThanOrEqual(100);
      expect(new TextEncoder().encode(JSON.stringify(batch)).length - 2).toBeLessThanOrEqual(24_000);
    }
    expect(batches.flat().map((e) => e.id)).toEqual([...small, ...wide].map((e) => e.id));
    expect(batches.slice(0, 2).map((b) => b.length)).toEqual([100, 100]);
    // Two elements of 10,000 bytes fit in one batch, a third does not.
    expect(drawBatches(wide).batches.map((b) => b.length)).toEqual([2, 2, 1]);
  });

  it('an element of exactly 24,000 bytes travels alone', () => {
    const base = JSON.stringify(el('e', 1, { text: '' })).length;
    const exact = el('e', 1, { text: 'x'.repeat(24_000 - base) });
    expect(drawBatches([el('a', 1), exact, el('b', 1)]).batches.map((b) => b.map((e) => e.id))).toEqual([['a'], ['e'], ['b']]);
  });
});

describe('LiveBoard', () => {
  it('sends changed elements at most every 80 ms, newest versions only, never what it received', async () => {
    const s = setup({ elements: [el('a', 1)] });
    s.board.start();
    await settle();
    // The newcomer gets "here" and every element.
    expect(s.sent[0]).toEqual({ type: 'here' });
    expect(s.draws()).toEqual([['a@1']]);

    s.edit(el('a', 2));
    expect(s.draws().at(-1)).toEqual(['a@2']);
    s.edit(el('a', 3));
    s.edit(el('b', 1));
    s.clock.advance(79);
    expect(s.draws()).toHaveLength(2);
    s.clock.advance(1);
    expect(s.draws().at(-1)).toEqual(['a@3', 'b@1']);

    s.receive({ type: 'draw', elements: [el('c', 4)], from: 'b' });
    expect(s.editor.elements.map((e) => e.id)).toEqual(['a', 'b', 'c']);
    s.clock.advance(200);
    s.board.sceneChanged();
    s.clock.advance(200);
    expect(s.draws()).toHaveLength(3);
  });

  it('holds an image back until the board was saved with it, then sends it and announces the save', async () => {
    const s = setup();
    s.board.start();
    await settle();
    const image = el('img', 1, { type: 'image', fileId: 'f1' });
    s.edit(el('r', 1), image);
    expect(s.draws().at(-1)).toEqual(['r@1']);
    s.clock.advance(100);
    s.board.boardSaved({ elements: [el('r', 1), image] });
    s.clock.advance(100);
    expect(s.sent.filter((m) => m.type === 'saved')).toHaveLength(1);
    expect(s.draws().at(-1)).toEqual(['img@1']);
  });

  it('leaves an element too large for the relay to the saved board, and tells the others once saved', async () => {
    const s = setup();
    s.board.start();
    await settle();
    s.edit(el('big', 1, { text: 'x'.repeat(30_000) }), el('small', 1));
    expect(s.draws().at(-1)).toEqual(['small@1']);
    s.board.boardSaved({ elements: [] });
    expect(s.sent.at(-1)).toEqual({ type: 'saved' });
  });

  it('keeps what the relay refused and sends it on the next turn', async () => {
    const s = setup();
    s.board.start();
    await settle();
    s.setSendOk(false);
    s.edit(el('a', 1));
    s.setSendOk(true);
    s.clock.advance(80);
    expect(s.draws().at(-1)).toEqual(['a@1']);
  });

  it('sends nothing while alone, readers never draw, and people who arrive get every element', async () => {
    const alone = setup({ others: [] });
    alone.board.start();
    await settle();
    alone.edit(el('a', 1));
    alone.clock.advance(500);
    expect(alone.sent).toEqual([]);
    alone.setPeople([person('c')]);
    alone.receive({ type: 'people' });
    await settle();
    expect(alone.sent[0]).toEqual({ type: 'here' });
    expect(alone.draws()).toEqual([['a@1']]);

    // Someone present but not in the relay room yet is told once they are.
    const early = setup({ others: [{ ...person('d'), live: false } as Person], elements: [el('a', 1)] });
    early.board.start();
    await settle();
    expect(early.sent.filter((m) => m.type === 'here' || m.type === 'draw')).toEqual([]);
    early.setPeople([{ ...person('d'), live: true } as Person]);
    early.receive({ type: 'people' });
    await settle();
    expect(early.sent.filter((m) => m.type === 'here')).toHaveLength(1);
    expect(early.draws()).toEqual([['a@1']]);

    const reader = setup({ canDraw: false, elements: [el('a', 1)] });
    reader.board.start();
    await settle();
    reader.edit(el('a', 2));
    reader.clock.advance(500);
    expect(reader.draws()).toEqual([]);
  });

  it('paces the cursor to one message per 80 ms with the latest position, and shows others\' cursors', async () => {
    const s = setup();
    s.board.start();
    await settle();
    const cursors = () => s.sent.filter((m) => m.type === 'cursor');
    const before = cursors().length;
    s.board.pointerMoved({ x: 1, y: 1 });
    s.board.pointerMoved({ x: 2, y: 2 });
    s.board.pointerMoved({ x: 3, y: 3 });
    expect(cursors().slice(before)).toEqual([{ type: 'cursor', x: 1, y: 1 }]);
    s.clock.advance(80);
    expect(cursors().slice(before)).toEqual([{ type: 'cursor', x: 1, y: 1 }, { type: 'cursor', x: 3, y: 3 }]);
    s.clock.advance(500);
    s.board.pointerMoved(null);
    expect(cursors().at(-1)).toEqual({ type: 'cursor' });

    s.receive({ type: 'cursor', from: 'b', name: 'Bea', color: 'red;x', cursor: { x: 5, y: 6 } });
    expect(s.cursors().get('b')).toEqual({ name: 'Bea', color: '#888888', x: 5, y: 6 });
    s.receive({ type: 'cursor', from: 'b', cursor: {} });
    expect(s.cursors().has('b')).toBe(false);
    s.receive({ type: 'cursor', from: 'b', cursor: { x: 'no', y: 1 } });
    expect(s.cursors().size).toBe(0);
    s.receive({ type: 'cursor', from: 'b', cursor: { x: 1, y: 2 } });
    s.down();
    expect(s.cursors().size).toBe(0);
  });

  it('reads the saved board soon after "saved" and merges it with its images', async () => {
    const s = setup({ elements: [el('a', 5)] });
    s.board.start();
    await settle();
    s.setSaved({ elements: [el('a', 2), el('img', 1, { type: 'image', fileId: 'f9' })], files: { f9: { id: 'f9', dataURL: 'data:image/png;base64,' } } });
    s.receive({ type: 'saved' });
    s.clock.advance(499);
    await settle();
    expect(s.applied).toHaveLength(0);
    s.clock.advance(1);
    await settle();
    expect(s.editor.elements.map((e) => `${e.id}@${e.version}`)).toEqual(['a@5', 'img@1']);
    expect(Object.keys(s.editor.files)).toEqual(['f9']);
  });
});
