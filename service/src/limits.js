// In-memory limiters: one for failed credential attempts, one for the general request rate.
// Both read time from the injected clock so that tests can move it.

// Failed attempts per key (an email, an account, a client address). The first five failures within
// fifteen minutes cost nothing; every further one doubles a wait that starts at 30 seconds and stops
// at 15 minutes. Success clears the key.
export class AttemptLimiter {
  constructor(now, { free = 5, base = 30, max = 900, window = 900 } = {}) {
    this.now = now;
    this.free = free;
    this.base = base;
    this.max = max;
    this.window = window * 1000;
    this.entries = new Map();
  }

  // Seconds left to wait, or 0.
  waitSeconds(key) {
    const entry = this.entries.get(key);
    if (!entry) return 0;
    const now = this.now();
    if (now - entry.last >= this.window && now >= entry.until) {
      this.entries.delete(key);
      return 0;
    }
    return entry.until > now ? Math.ceil((entry.until - now) / 1000) : 0;
  }

  fail(key) {
    const now = this.now();
    let entry = this.entries.get(key);
    if (!entry || (now - entry.last >= this.window && now >= entry.until)) entry = { failures: 0, last: now, until: 0 };
    entry.failures += 1;
    entry.last = now;
    if (entry.failures >= this.free) {
      const wait = Math.min(this.max, this.base * 2 ** (entry.failures - this.free));
      entry.until = Math.max(entry.until, now + wait * 1000);
    }
    this.entries.set(key, entry);
    if (this.entries.size > 100000) this.prune();
  }

  clear(key) {
    this.entries.delete(key);
  }

  prune() {
    const now = this.now();
    for (const [key, entry] of this.entries) {
      if (now - entry.last >= this.window && now >= entry.until) this.entries.delete(key);
    }
  }
}

// Token bucket per caller for every request: `burst` requests at once, refilled at `perSecond`.
export class RateLimiter {
  constructor(now, { burst, perSecond }) {
    this.now = now;
    this.burst = burst;
    this.perSecond = perSecond;
    this.buckets = new Map();
  }

  // Returns 0 when the request may go ahead, else the whole seconds until it may.
  take(key) {
    const now = this.now();
    let bucket = this.buckets.get(key);
    if (!bucket) {
      if (this.buckets.size > 50000) this.buckets.clear();
      bucket = { tokens: this.burst, at: now };
      this.buckets.set(key, bucket);
    }
    bucket.tokens = Math.min(this.burst, bucket.tokens + ((now - bucket.at) / 1000) * this.perSecond);
    bucket.at = now;
    if (bucket.tokens >= 1) {
      bucket.tokens -= 1;
      return 0;
    }
    return Math.max(1, Math.ceil((1 - bucket.tokens) / this.perSecond));
  }
}
