// The relay connection a live view keeps while people look at the same document: one WebSocket
// per view, a handshake, a heartbeat, randomised back-off after failures, and parking while the
// page is hidden. Nothing sent here is stored; the views save through the service and use the
// relay only for what matters while people are present (carets, fresh updates for watchers).

export const handshakeMs = 10_000;
export const pongWaitMs = 10_000;
export const heartbeatMs = 25_000;
export const quietHeartbeatMs = 240_000;
export const steadyMs = 30_000;
export const parkAfterMs = 30_000;
export const maxWaitingBytes = 1_000_000;

export interface HelloMessage {
  type: 'hello';
  room: string;
  session: string;
  secret: string;
}

export type RelayMessage = { type: string; [field: string]: unknown };

/** What the view that owns a relay client supplies. */
export interface RelayHost {
  /** The relay's WebSocket address; empty while unknown. */
  url(): string;
  /** The handshake, or null while the view may not connect. */
  hello(): HelloMessage | null;
  /** True when the slower heartbeat is enough. */
  quiet(): boolean;
  up(): void;
  down(): void;
  message(m: RelayMessage): void;
  refused?(reason: string): void;
}

/** The part of a WebSocket the client uses. */
export interface RelaySocket {
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface PageSignals {
  online(): boolean;
  hidden(): boolean;
  /** Subscribes to "online", "offline" and visibility changes; returns the unsubscribe. */
  listen(handlers: { online(): void; offline(): void; visibility(): void }): () => void;
}

export interface RelayEnvironment {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  random(): number;
  /** Opens a socket; null when the browser has no WebSocket. May throw. */
  openSocket: ((url: string) => RelaySocket) | null;
  page: PageSignals;
}

const OPEN = 1;

/** The wait after the n-th consecutive failure (n from 0), before the random factor. */
export function backoffBase(n: number): number {
  return Math.min(30_000, 2_000 * 2 ** Math.min(n, 16));
}

type TimerName = 'handshake' | 'ping' | 'pong' | 'steady' | 'retry';

export class RelayClient {
  private socket: RelaySocket | null = null;
  private live = false;
  private room = '';
  private failures = 0;
  private after = 0;
  private parked = false;
  private disposed = false;
  private awayTimer: unknown = null;
  private timers = new Map<TimerName, unknown>();
  private readonly unlisten: () => void;

  constructor(
    private readonly host: RelayHost,
    private readonly env: RelayEnvironment,
  ) {
    this.unlisten = env.page.listen({
      online: () => {
        this.reset();
        this.connect();
      },
      offline: () => this.drop(),
      visibility: () => this.visibilityChanged(),
    });
    if (env.page.hidden()) this.visibilityChanged();
  }

  get isLive(): boolean {
    return this.live;
  }

  get consecutiveFailures(): number {
    return this.failures;
  }

  get isParked(): boolean {
    return this.parked;
  }

  connect(): void {
    if (this.disposed || this.socket || this.parked || !this.env.openSocket) return;
    if (this.env.now() < this.after || !this.env.page.online()) return;
    const url = this.host.url();
    const hello = this.host.hello();
    if (!url || !hello) return;
    this.clear('retry');
    let socket: RelaySocket;
    try {
      socket = this.env.openSocket(url);
    } catch {
      this.scheduleBackoff();
      return;
    }
    this.socket = socket;
    this.room = hello.room;
    this.start('handshake', handshakeMs, () => this.lose(socket));
    socket.onopen = () => {
      if (this.socket !== socket) return;
      try {
        socket.send(JSON.stringify(hello));
      } catch {
        this.lose(socket);
      }
    };
    socket.onmessage = (event) => this.receive(socket, event.data);
    socket.onclose = () => this.lose(socket);
    socket.onerror = () => this.lose(socket);
  }

  /** Sends one message to the room; false when it could not be sent (it is not queued). */
  send(message: RelayMessage): boolean {
    const socket = this.socket;
    if (!this.live || !socket || socket.readyState !== OPEN || socket.bufferedAmount > maxWaitingBytes) return false;
    try {
      socket.send(JSON.stringify({ ...message, room: this.room }));
      return true;
    } catch {
      return false;
    }
  }

  /** Pings now, so a dead connection is noticed within the pong wait. */
  check(): void {
    if (this.live) this.ping();
  }

  close(): void {
    this.clear('retry');
    this.drop();
  }

  reset(): void {
    this.failures = 0;
    this.after = 0;
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.drop();
    this.clear('retry');
    if (this.awayTimer !== null) this.env.clearTimer(this.awayTimer);
    this.awayTimer = null;
    this.unlisten();
  }

  private receive(socket: RelaySocket, data: unknown): void {
    if (this.socket !== socket) return;
    let message: RelayMessage;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    this.clear('pong');
    if (message.type === 'ready') {
      if (this.live) return;
      this.clear('handshake');
      this.live = true;
      this.start('steady', steadyMs, () => (this.failures = 0));
      this.scheduleHeartbeat();
      this.host.up();
    } else if (message.type === 'closed') {
      this.host.refused?.(typeof message.reason === 'string' ? message.reason : '');
      this.lose(socket);
    } else if (message.type !== 'pong' && this.live) {
      this.host.message(message);
    }
  }

  private scheduleHeartbeat(): void {
    this.start('ping', this.host.quiet() ? quietHeartbeatMs : heartbeatMs, () => this.ping());
  }

  private ping(): void {
    const socket = this.socket;
    if (!socket) return;
    if (!this.send({ type: 'ping' })) {
      this.lose(socket);
      return;
    }
    if (!this.timers.has('pong')) this.start('pong', pongWaitMs, () => this.lose(socket));
    this.scheduleHeartbeat();
  }

  /** A failure of the current socket: wait before the next attempt, then drop it. */
  private lose(socket: RelaySocket): void {
    if (this.socket !== socket) return;
    this.drop();
    this.scheduleBackoff();
  }

  private scheduleBackoff(): void {
    const wait = backoffBase(this.failures) * (0.5 + 0.5 * this.env.random());
    this.failures += 1;
    this.after = this.env.now() + wait;
    if (!this.disposed) this.start('retry', wait, () => this.connect());
  }

  private drop(): void {
    const socket = this.socket;
    const wasLive = this.live;
    this.socket = null;
    this.live = false;
    for (const name of ['handshake', 'ping', 'pong', 'steady'] as const) this.clear(name);
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch {
        // Closing a socket that never opened may throw in some browsers; it is gone either way.
      }
    }
    if (wasLive) this.host.down();
  }

  private visibilityChanged(): void {
    if (this.disposed) return;
    if (this.env.page.hidden()) {
      if (this.awayTimer === null) {
        this.awayTimer = this.env.setTimer(() => {
          this.awayTimer = null;
          this.parked = true;
          this.drop();
        }, parkAfterMs);
      }
      return;
    }
    if (this.awayTimer !== null) {
      this.env.clearTimer(this.awayTimer);
      this.awayTimer = null;
    }
    if (this.parked) {
      this.parked = false;
      this.reset();
      this.connect();
    } else if (this.live) {
      this.ping();
    }
  }

  private start(name: TimerName, ms: number, run: () => void): void {
    this.clear(name);
    this.timers.set(
      name,
      this.env.setTimer(() => {
        this.timers.delete(name);
        run();
      }, ms),
    );
  }

  private clear(name: TimerName): void {
    const handle = this.timers.get(name);
    if (handle === undefined) return;
    this.timers.delete(name);
    this.env.clearTimer(handle);
  }
}

/** The browser's clock, timers, WebSocket and page signals. */
export function browserRelayEnvironment(win: Window = window): RelayEnvironment {
  const Socket = (win as Window & { WebSocket?: typeof WebSocket }).WebSocket;
  return {
    now: () => Date.now(),
    setTimer: (run, ms) => win.setTimeout(run, ms),
    clearTimer: (handle) => win.clearTimeout(handle as number),
    random: () => Math.random(),
    openSocket: Socket ? (url) => new Socket(url) as unknown as RelaySocket : null,
    page: {
      online: () => win.navigator.onLine !== false,
      hidden: () => win.document.visibilityState === 'hidden',
      listen(handlers) {
        const visibility = () => handlers.visibility();
        win.addEventListener('online', handlers.online);
        win.addEventListener('offline', handlers.offline);
        win.document.addEventListener('visibilitychange', visibility);
        return () => {
          win.removeEventListener('online', handlers.online);
          win.removeEventListener('offline', handlers.offline);
          win.document.removeEventListener('visibilitychange', visibility);
        };
      },
    },
  };
}
