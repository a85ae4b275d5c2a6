// What the note and drawing sessions share: edits only mark something as waiting; after a pause
// (or on flush) what waits is taken once and saved, one save at a time, and the editor is told
// whether it holds anything the queue does not have yet.

export interface SessionTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: SessionTimers = { set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as number) };

export abstract class PacedSaves<Taken> {
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private holding = false;

  constructor(
    private readonly delayMs: number,
    private readonly onDraft: (holding: boolean) => void,
    private readonly timers: SessionTimers,
  ) {}

  /** Whether an edit is waiting to be taken. */
  protected abstract waiting(): boolean;
  /** Takes what waits (clearing it), or null when nothing does. */
  protected abstract take(): Taken | null;
  /** Saves what was taken; false when it failed and put what it took back. */
  protected abstract save(taken: Taken): Promise<boolean>;

  /** Nothing waits, and no save is due. */
  protected get quiet(): boolean {
    return !this.waiting() && this.timer === null;
  }

  /** Hands whatever is waiting to the queue now; settles when the queue has it. */
  flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const taken = this.take();
    if (taken !== null) this.chain = this.chain.then(() => this.run(taken));
    return this.chain;
  }

  protected schedule(): void {
    this.draft(true);
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  private async run(taken: Taken): Promise<void> {
    if ((await this.save(taken)) && this.quiet) this.draft(false);
  }

  private draft(holding: boolean): void {
    if (holding === this.holding) return;
    this.holding = holding;
    this.onDraft(holding);
  }
}
