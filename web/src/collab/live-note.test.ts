import { describe, expect, it } from 'vitest';
import { ManualTimers } from '../testing/manual-timers';
import * as Y from 'yjs';
import { documentToMarkdown } from '../editor/markdown';
import { yXmlFragmentToProsemirrorJSON } from 'y-prosemirror';
import type { RelayHost, RelayMessage } from '../relay/client';
import { fromBase64, toBase64 } from './codec';
import { LiveNote, type Caret, type Person, type PresenceAnswer } from './live-note';
import { reconcile } from './open-note';
import { fragmentName } from './editor-binding';


const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A relay room in memory: what one member sends reaches the others, as the service forwards it. */
class Room {
  members: { session: string; name: string; color: string; host: RelayHost; live: boolean }[] = [];
  sent: { from: string; m: RelayMessage }[] = [];
  relay(session: string, name: string, color: string) {
    return (host: RelayHost) => {
      const member = { session, name, color, host, live: false };
      this.members.push(member);
      return {
        connect: () => {
          if (member.live || !host.hello()) return;
          member.live = true;
          host.up();
        },
        send: (m: RelayMessage) => {
          if (!member.live) return false;
          this.sent.push({ from: session, m });
          for (const other of this.members) if (other !== member && other.live) other.host.message({ ...m, from: session, name, color });
          return true;
        },
        check: () => {},
        dispose: () => (member.live = false),
        get isLive() {
          return member.live;
        },
      };
    };
  }
}

function editor(room: Room, clock: ManualTimers, session: string, people: () => Person[], extra: { watching?: number } = {}) {
  const doc = new Y.Doc();
  const queued: string[] = [];
  const saves: number[] = [];
  let carets: ReadonlyMap<string, Caret> = new Map();
  const presence = (): PresenceAnswer => ({
    session,
    secret: 's',
    socket: 'ws://relay',
    people: people(),
    watch: { watching: extra.watching ?? 0 },
  });
  const live = new LiveNote({
    noteId: 'n1',
    doc,
    request: async <T,>(path: string) => (path.endsWith('/presence') ? presence() : { state: null }) as T,
    queue: async (update) => void queued.push(update),
    saveSoon: () => saves.push(clock.t),
    relay: room.relay(session, session.toUpperCase(), '#123456'),
    timers: { set: clock.set, clear: clock.clear },
    onPeople: () => {},
    onCarets: (c) => (carets = new Map(c)),
  });
  return { doc, live, queued, saves, carets: () => carets, text: () => doc.getText('t') };
}

const person = (session: string): Person => ({ session, user_id: session, name: session.toUpperCase(), color: '#123456' });

async function pair() {
  const room = new Room();
  const clock = new ManualTimers();
  const everyone = [person('a'), person('b')];
  const a = editor(room, clock, 'a', () => everyone);
  const b = editor(room, clock, 'b', () => everyone);
  a.live.start();
  b.live.start();
  await flush();
  return { room, clock, a, b };
}

describe('a live note', () => {
  it('announces itself with its whole state to people who arrive, then sends its edits batched for 80 ms', async () => {
    const room = new Room();
    const clock = new ManualTimers();
    const present = [person('a')];
    const a = editor(room, clock, 'a', () => present);
    a.text().insert(0, 'before');
    a.live.start();
    await flush();
    expect(room.sent).toEqual([]); // alone: nothing to say
    present.push(person('b'));
    const b = editor(room, clock, 'b', () => present);
    b.live.start();
    await flush();
    // "a" learns of "b" when the relay says "people".
    room.members[0].host.message({ type: 'people' });
    await flush();
    expect(room.sent.filter((s) => s.from === 'a' && s.m.type !== 'caret').map((s) => s.m.type)).toEqual(['here', 'note']);
    expect(b.text().toString()).toBe('before');

    a.text().insert(6, ' one');
    a.text().insert(10, ' two');
    clock.advance(79);
    expect(b.text().toString()).toBe('before');
    clock.advance(1);
    expect(b.text().toString()).toBe('before one two');

    expect(room.sent.filter((s) => s.from === 'a' && s.m.type === 'note')).toHaveLength(2);
    // Changes that came from the relay are not sent back.
    expect(room.sent.filter((s) => s.from === 'b' && s.m.type === 'note').every((s) => s.m.update !== undefined)).toBe(true);

    // Someone present whose relay connection is not in the room yet is told once it is.
    const c = editor(room, clock, 'c', () => present);
    present.push({ ...person('c'), live: false });
    room.members[0].host.message({ type: 'people' });
    await flush();
    expect(room.sent.filter((s) => s.from === 'a' && s.m.type === 'here')).toHaveLength(1);
    c.live.start();
    await flush();
    present[2] = { ...person('c'), live: true };
    room.members[0].host.message({ type: 'people' });
    await flush();
    expect(room.sent.filter((s) => s.from === 'a' && s.m.type === 'here')).toHaveLength(2);
    expect(c.text().toString()).toBe('before one two');
  });

  it('queues everything the service has not confirmed, and only that once it has', async () => {
    const { clock, a } = await pair();
    a.text().insert(0, 'x');
    clock.advance(200);
    a.text().insert(1, 'y');
    clock.advance(200);
    expect(a.queued).toHaveLength(1);
    const first = new Y.Doc();
    Y.applyUpdate(first, fromBase64(a.queued[0]));
    expect(first.getText('t').toString()).toBe('xy');

    a.live.serviceSynced({ state_vector: toBase64(Y.encodeStateVector(a.doc)) });
    a.text().insert(2, 'z');
    clock.advance(400);
    // The second entry builds on what the service confirmed and carries only the new text.
    const alone = new Y.Doc();
    Y.applyUpdate(alone, fromBase64(a.queued[1]));
    expect(alone.getText('t').toString()).toBe('');
    // Without confirmation the next entry still carries the earlier text too, since a newer entry
    // replaces an unsent older one in the queue.
    a.text().insert(3, '!');
    clock.advance(400);
    Y.applyUpdate(first, fromBase64(a.queued[2]));
    expect(first.getText('t').toString()).toBe('xyz!');
  });

  it('leaves a state too large for the relay to the service and says "saved" once it is stored', async () => {
    const room = new Room();
    const clock = new ManualTimers();
    const a = editor(room, clock, 'a', () => [person('a'), person('b')]);
    a.text().insert(0, 'x'.repeat(30_000));
    a.live.start();
    await flush();
    expect(a.saves).toHaveLength(1);
    const types = () => room.sent.map((s) => s.m.type).filter((type) => type !== 'caret');
    expect(types()).toEqual(['here']);
    a.live.serviceSynced({ state_vector: toBase64(Y.encodeStateVector(a.doc)) });
    expect(types()).toEqual(['here', 'saved']);
  });

  it('casts to public watchers every second, every ten after "slow", never more than 96,000 characters', async () => {
    const room = new Room();
    const clock = new ManualTimers();
    const a = editor(room, clock, 'a', () => [person('a')], { watching: 1 });
    a.live.start();
    await flush();
    const casts = () => room.sent.filter((s) => s.m.type === 'cast');
    a.text().insert(0, 'hello');
    clock.advance(999);
    expect(casts()).toHaveLength(0);
    clock.advance(1);
    expect(casts()).toHaveLength(1);
    room.members[0].host.message({ type: 'slow' });
    a.text().insert(5, '!');
    clock.advance(9_999);
    expect(casts()).toHaveLength(1);
    clock.advance(1);
    expect(casts()).toHaveLength(2);
    a.text().insert(0, 'y'.repeat(80_000));
    clock.advance(10_000);
    expect(casts()).toHaveLength(2);

    // A new watcher gets the whole state in the next cast (when it fits) and the note is saved soon.
    const roomB = new Room();
    const clockB = new ManualTimers();
    const w = editor(roomB, clockB, 'w', () => [person('w')]);
    w.text().insert(0, 'abc');
    w.live.start();
    await flush();
    roomB.members[0].host.message({ type: 'watcher' });
    clockB.advance(1_000);
    const cast = roomB.sent.find((s) => s.m.type === 'cast');
    const seen = new Y.Doc();
    Y.applyUpdate(seen, fromBase64(cast!.m.update as string));
    expect(seen.getText('t').toString()).toBe('abc');
    expect(w.saves).toHaveLength(1);
  });

  it('takes a fresh presence when the relay no longer knows its session', async () => {
    const room = new Room();
    const clock = new ManualTimers();
    const asked: unknown[] = [];
    const doc = new Y.Doc();
    let n = 0;
    const live = new LiveNote({
      noteId: 'n1',
      doc,
      request: async <T,>(path: string, _method?: string, body?: unknown) => {
        if (path.endsWith('/presence')) asked.push(body);
        return (path.endsWith('/presence') ? { session: `s${++n}`, secret: `k${n}`, socket: 'ws://relay', people: [] } : { state: null }) as T;
      },
      queue: async () => {},
      saveSoon: () => {},
      relay: room.relay('x', 'X', '#123456'),
      timers: { set: clock.set, clear: clock.clear },
      onPeople: () => {},
      onCarets: () => {},
    });
    live.start();
    await flush();
    room.members[0].host.refused!('unauthorized');
    await flush();
    expect(asked).toEqual([{}, {}]);
    expect(room.members).toHaveLength(1);
    expect(room.members[0].host.hello()).toEqual({ type: 'hello', room: 'n1', session: 's2', secret: 'k2' });
    // A refresh that is not a refusal names the session it has.
    room.members[0].host.message({ type: 'people' });
    await flush();
    expect(asked.at(-1)).toEqual({ session: 's2', secret: 'k2' });
  });

  it('shows other people\'s carets and forgets them; broken updates from a peer change nothing', async () => {
    const { room, a } = await pair();
    const hostA = room.members[0].host;
    hostA.message({ type: 'caret', from: 'b', name: 'B', color: 'red;background:url(x)', anchor: { i: 1 }, head: { i: 2 } });
    expect(a.carets().get('b')).toEqual({ name: 'B', color: '#888888', anchor: { i: 1 }, head: { i: 2 } });
    hostA.message({ type: 'caret', from: 'b' });
    expect(a.carets().has('b')).toBe(false);
    a.text().insert(0, 'kept');
    hostA.message({ type: 'note', update: 'AAEC' });
    hostA.message({ type: 'note', update: '%%%' });
    expect(a.text().toString()).toBe('kept');
  });
});

describe('the shared state of a note', () => {
  const markdownOf = (doc: Y.Doc) => documentToMarkdown(yXmlFragmentToProsemirrorJSON(doc.getXmlFragment(fragmentName)));

  it('starts identically from the same Markdown in two editors, so their states merge into one text', () => {
    const one = new Y.Doc();
    const two = new Y.Doc();
    reconcile(one, '# Plan\n\nfirst line\n');
    reconcile(two, '# Plan\n\nfirst line\n');
    Y.applyUpdate(one, Y.encodeStateAsUpdate(two));
    expect(markdownOf(one)).toBe('# Plan\n\nfirst line\n');
  });

  it('follows Markdown changed outside the live editor, but keeps typing not saved yet', () => {
    const doc = new Y.Doc();
    reconcile(doc, 'one\n');
    reconcile(doc, 'one\n\ntwo from an agent\n');
    expect(markdownOf(doc)).toBe('one\n\ntwo from an agent\n');

    // Typing ahead of the last save: the stored text is older, the state is kept as it is.
    const typed = new Y.Doc();
    Y.applyUpdate(typed, Y.encodeStateAsUpdate(doc));
    const paragraph = typed.getXmlFragment(fragmentName).get(0) as Y.XmlElement;
    (paragraph.get(0) as Y.XmlText).insert(3, ' more');
    reconcile(typed, 'one\n\ntwo from an agent\n');
    expect(markdownOf(typed)).toBe('one more\n\ntwo from an agent\n');
  });
});
