// The sign-in limiter: after repeated wrong passwords, password sign-ins wait before trying again.
// Its state lives in plain local storage (it holds no secret) with an in-memory copy, so every
// window of the app and every later start see the same wait.

export const waitMessage = 'Please wait before trying to sign in again.';

export interface LimiterState {
  failures: number;
  last: number;
  until: number;
}

const window15min = 900_000;
const maxFailures = 20;
const maxBackoffSeconds = 900;
const countedNames = new Set(['NotAuthorizedException', 'UserNotFoundException']);
const slowDownNames = new Set(['TooManyRequestsException', 'LimitExceededException']);

/** Thrown while the limiter holds sign-ins back; `seconds` is the remaining wait. */
export class SignInWaitError extends Error {
  constructor(readonly seconds: number) {
    super(waitMessage);
    this.name = 'SignInWaitError';
  }
}

export class SignInLimiter {
  private state: LimiterState | null = null;

  constructor(
    private readonly storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>,
    private readonly key: string,
    private readonly now: () => number,
  ) {
    this.state = this.load();
  }

  // A stored state is used only when it is plausible; anything else counts as no state.
  private load(): LimiterState | null {
    let parsed: unknown;
    try {
      parsed = JSON.parse(this.storage.getItem(this.key) ?? 'null');
    } catch {
      return null;
    }
    if (typeof parsed !== 'object' || parsed === null) return null;
    const { failures, last, until } = parsed as Record<string, unknown>;
    const now = this.now();
    if (!Number.isInteger(failures) || (failures as number) < 0 || (failures as number) > maxFailures) return null;
    if (typeof last !== 'number' || !Number.isFinite(last) || last > now || last <= now - window15min) return null;
    if (typeof until !== 'number' || !Number.isFinite(until) || until > now + window15min) return null;
    return { failures: failures as number, last, until };
  }

  /** Reads the stored state again (another window may have changed it). */
  refresh(): void {
    this.state = this.load();
  }

  /** Whole seconds still to wait, 0 when a sign-in may go ahead. */
  remainingSeconds(): number {
    this.refresh();
    const until = this.state?.until ?? 0;
    const left = until - this.now();
    return left > 0 ? Math.ceil(left / 1000) : 0;
  }

  /** Throws the wait error while sign-ins are held back. */
  check(): void {
    const seconds = this.remainingSeconds();
    if (seconds > 0) throw new SignInWaitError(seconds);
  }

  /** Counts a failed password sign-in by the name and message of its error. */
  recordFailure(name: string, message: string): void {
    const exceeded = /password attempts exceeded/i.test(message);
    if (!countedNames.has(name) && !slowDownNames.has(name)) return;
    this.refresh();
    const now = this.now();
    const state = this.state ?? { failures: 0, last: now, until: 0 };
    if (countedNames.has(name) && !exceeded) state.failures = Math.min(maxFailures, state.failures + 1);
    const slowDown = slowDownNames.has(name) || exceeded ? 30 : 0;
    const backoff = state.failures < 5 ? 0 : Math.min(maxBackoffSeconds, 2 ** (state.failures - 5));
    const wait = Math.max(slowDown, backoff) * 1000;
    state.until = Math.max(state.until, now + wait);
    state.last = now;
    this.state = state;
    this.storage.setItem(this.key, JSON.stringify(state));
  }

  clear(): void {
    this.state = null;
    this.storage.removeItem(this.key);
  }
}
