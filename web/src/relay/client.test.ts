import { describe, expect, it } from 'vitest';
import { RelayClient, type RelayEnvironment, type RelayHost, type RelayMessage, type RelaySocket } from './client';

class FakeTime {
  t = 0;
  private next = 1;
  private timers = new Map<number, { at: number; run: () => void }>();
  set = (run: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, run });
    return id;
  };
  clear = (id: unknown) => void this.timers.delete(id as number);
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      let due: [number, { at: number; run: () => void }] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!due || entry[1].at < due[1].at)) due = entry;
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      due[1].run();
    }
    this.t = end;
  }
}

class FakeSocket implements RelaySocket {
  readyState = 0;
  bufferedAmount = 0;
  sent: RelayMessage[] = [];
  closed = false;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(m: unknown) {
    this.onmessage?.({ data: typeof m === 'string' ? m : JSON.stringify(m) });
  }
}

function setup({ random = 0, quiet = false, hidden = false } = {}) {
  const time = new FakeTime();
  const sockets: FakeSocket[] = [];
  const events: string[] = [];
  const received: RelayMessage[] = [];
  const page = { online: true, hidden, handlers: null as null | { online(): void; offline(): void; visibility(): void } };
  const host: RelayHost = {
    url: () => 'ws://relay.test/relay',
    hello: () => ({ type: 'hello', room: 'note-1', session: 's1', secret: 'x' }),
    quiet: () => quiet,
    up: () => events.push('up'),
    down: () => events.push('down'),
    message: (m) => received.push(m),
    refused: (reason) => events.push(`refused:${reason}`),
  };
  const env: RelayEnvironment = {
    now: () => time.t,
    setTimer: time.set,
    clearTimer: time.clear,
    random: () => random,
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    page: {
      online: () => page.online,
      hidden: () => page.hidden,
      listen: (h) => {
        page.handlers = h;
        return () => (page.handlers = null);
      },
    },
  };
  const client = new RelayClient(host, env);
  const last = () => sockets[sockets.length - 1];
  const goLive = () => {
    client.connect();
    last().open();
    last().receive({ type: 'ready' });
  };
  return { time, sockets, events, received, page, client, last, goLive, env };
}

describe('relay client', () => {
  it('says hello on open, becomes live on "ready" and hands other messages to the view', () => {
    const r = setup();
    r.client.connect();
    expect(r.sockets).toHaveLength(1);
    r.last().open();
    expect(r.last().sent).toEqual([{ type: 'hello', room: 'note-1', session: 's1', secret: 'x' }]);
    r.last().receive({ type: 'caret', from: 'p' });
    expect(r.received).toEqual([]); // not live yet
    r.last().receive({ type: 'ready' });
    expect(r.client.isLive).toBe(true);
    expect(r.events).toEqual(['up']);
    r.last().receive('not json');
    r.last().receive({ type: 'pong' });
    r.last().receive({ type: 'caret', from: 'p' });
    expect(r.received).toEqual([{ type: 'caret', from: 'p' }]);
    expect(r.client.send({ type: 'note', update: 'AA' })).toBe(true);
    expect(r.last().sent.at(-1)).toEqual({ type: 'note', update: 'AA', room: 'note-1' });
  });

  it('does not connect without an address, before the back-off ends, offline or twice', () => {
    const r = setup();
    r.page.online = false;
    r.client.connect();
    expect(r.sockets).toHaveLength(0);
    r.page.online = true;
    r.client.connect();
    r.client.connect();
    expect(r.sockets).toHaveLength(1);
  });

  it('retries a relay that never answers after 1–2 s, 2–4 s, 4–8 s … up to 15–30 s', () => {
    for (const random of [0, 0.999999]) {
      const r = setup({ random });
      r.client.connect();
      const waits: number[] = [];
      for (let i = 0; i < 7; i += 1) {
        r.last().open();
        const opened = r.sockets.length;
        r.time.advance(10_000); // the handshake runs out
        expect(r.last().closed).toBe(true);
        const lostAt = r.time.t;
        while (r.sockets.length === opened) r.time.advance(1);
        waits.push(r.time.t - lostAt);
      }
      const low = [1000, 2000, 4000, 8000, 15000, 15000, 15000];
      waits.forEach((w, i) => {
        if (random === 0) expect(w).toBe(low[i]);
        else expect(w).toBe(low[i] * 2);
      });
      expect(r.events).toEqual([]); // never live, so never "down"
    }
  });

  it('starts the back-off from the beginning after 30 s live, not before', () => {
    const r = setup();
    r.client.connect();
    r.last().onerror?.({});
    r.time.advance(1000);
    r.last().onerror?.({});
    r.time.advance(2000);
    expect(r.client.consecutiveFailures).toBe(2);
    r.last().open();
    r.last().receive({ type: 'ready' });
    r.time.advance(29_999);
    expect(r.client.consecutiveFailures).toBe(2);
    r.time.advance(1);
    expect(r.client.consecutiveFailures).toBe(0);
    r.last().onclose?.({});
    expect(r.events).toEqual(['up', 'down']);
    const lostAt = r.time.t;
    const count = r.sockets.length;
    while (r.sockets.length === count) r.time.advance(1);
    expect(r.time.t - lostAt).toBe(1000);
  });

  it('pings every 25 s (240 s when quiet), waits 10 s for an answer and drops a silent relay', () => {
    for (const [quiet, every] of [[false, 25_000], [true, 240_000]] as const) {
      const r = setup({ quiet });
      r.goLive();
      r.time.advance(every - 1);
      expect(r.last().sent.filter((m) => m.type === 'ping')).toHaveLength(0);
      r.time.advance(1);
      expect(r.last().sent.at(-1)).toEqual({ type: 'ping', room: 'note-1' });
      r.time.advance(5_000);
      r.last().receive({ type: 'pong' });
      r.time.advance(every - 5_000);
      expect(r.last().sent.filter((m) => m.type === 'ping')).toHaveLength(2);
      r.time.advance(10_000);
      expect(r.sockets[0].closed).toBe(true);
      expect(r.events).toEqual(['up', 'down']);
    }
  });

  it('check() pings at once; a failed ping is a lost connection', () => {
    const r = setup();
    r.goLive();
    r.client.check();
    expect(r.last().sent.at(-1)?.type).toBe('ping');
    r.last().bufferedAmount = 2_000_000;
    r.client.check();
    expect(r.client.isLive).toBe(false);
    expect(r.events).toEqual(['up', 'down']);
  });

  it('sends only while live and with at most 1,000,000 bytes waiting; nothing is queued', () => {
    const r = setup();
    r.client.connect();
    r.last().open();
    expect(r.client.send({ type: 'caret' })).toBe(false);
    r.last().receive({ type: 'ready' });
    r.last().bufferedAmount = 1_000_000;
    expect(r.client.send({ type: 'caret' })).toBe(true);
    r.last().bufferedAmount = 1_000_001;
    expect(r.client.send({ type: 'caret' })).toBe(false);
    r.last().bufferedAmount = 0;
    expect(r.last().sent.filter((m) => m.type === 'caret')).toHaveLength(1);
  });

  it('a "closed" room is refused with its reason and never counts as live', () => {
    const r = setup();
    r.client.connect();
    r.last().open();
    r.last().receive({ type: 'closed', reason: 'full' });
    expect(r.events).toEqual(['refused:full']);
    expect(r.client.isLive).toBe(false);
    expect(r.client.consecutiveFailures).toBe(1);
    // Messages of the old socket are ignored once it is no longer current.
    r.last().receive({ type: 'ready' });
    expect(r.events).toEqual(['refused:full']);
  });

  it('parks after 30 s hidden and reconnects when shown again', () => {
    const r = setup();
    r.goLive();
    r.page.hidden = true;
    r.page.handlers!.visibility();
    r.time.advance(29_999);
    expect(r.client.isLive).toBe(true);
    r.time.advance(1);
    expect(r.client.isParked).toBe(true);
    expect(r.events).toEqual(['up', 'down']);
    r.client.connect();
    expect(r.sockets).toHaveLength(1);
    r.page.hidden = false;
    r.page.handlers!.visibility();
    expect(r.sockets).toHaveLength(2);
    // Hidden briefly while live: no parking, a ping on return.
    r.last().open();
    r.last().receive({ type: 'ready' });
    r.page.hidden = true;
    r.page.handlers!.visibility();
    r.time.advance(10_000);
    r.page.hidden = false;
    r.page.handlers!.visibility();
    expect(r.last().sent.at(-1)?.type).toBe('ping');
    r.time.advance(25_000);
    expect(r.client.isParked).toBe(false);
  });

  it('offline drops, online resets the back-off and connects; dispose ends everything', () => {
    const r = setup();
    r.goLive();
    r.page.online = false;
    r.page.handlers!.offline();
    expect(r.events).toEqual(['up', 'down']);
    r.page.online = true;
    r.page.handlers!.online();
    expect(r.sockets).toHaveLength(2);
    r.last().onerror?.({});
    expect(r.client.consecutiveFailures).toBe(1);
    r.client.reset();
    r.client.connect();
    expect(r.sockets).toHaveLength(3);
    r.client.dispose();
    expect(r.last().closed).toBe(true);
    expect(r.page.handlers).toBeNull();
    r.time.advance(120_000);
    r.client.connect();
    expect(r.sockets).toHaveLength(3);
  });

  it('a socket that cannot be created counts as a failure', () => {
    const r = setup();
    r.env.openSocket = () => {
      throw new Error('blocked');
    };
    const client = new RelayClient(
      { url: () => 'ws://x', hello: () => ({ type: 'hello', room: 'r', session: 's', secret: 'k' }), quiet: () => true, up() {}, down() {}, message() {} },
      r.env,
    );
    client.connect();
    expect(client.consecutiveFailures).toBe(1);
  });
});
