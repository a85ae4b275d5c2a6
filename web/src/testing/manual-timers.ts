/**
 * Timers that run only when a test moves time on, in the order they are due: the `set`/`clear`
 * pair the live note and the live board take, and `t` for their clock.
 */
export class ManualTimers {
  private timers = new Map<number, { at: number; run: () => void }>();
  private next = 1;

  constructor(public t = 0) {}

  set = (run: () => void, ms: number) => {
    this.timers.set(this.next, { at: this.t + ms, run });
    return this.next++;
  };

  clear = (h: unknown) => void this.timers.delete(h as number);

  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      due[1].run();
    }
    this.t = end;
  }
}
