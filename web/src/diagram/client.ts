// The app page's side of the diagram frame: one hidden, sandboxed /diagram frame, loaded when the
// first diagram is drawn. Requests go out and results come in as window messages, to and from this
// page's own origin and that frame only. The frame has 15 s to announce itself and 8 s for each
// drawing; a frame that misses either is thrown away and the next drawing starts a fresh one.
import { diagramTooLarge, maxDiagramSource, type DiagramResult } from './frame';

export const loadLimitMs = 15_000;
export const renderLimitMs = 8_000;
export const diagramLoadFailed = 'Diagrams could not be loaded.';
export const diagramTimedOut = 'This diagram took too long to draw.';

export type DiagramOutcome = { svg: string } | { error: string };

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** A frame as the client needs it: where to post, and how to take it out of the page. */
export interface FrameHandle {
  target: { postMessage(message: unknown, targetOrigin: string): void };
  remove(): void;
}

export interface DiagramClientEnvironment {
  origin: string;
  timers: Timers;
  createFrame(): FrameHandle;
  /** Subscribes to the page's window messages; returns the unsubscribe function. */
  listen(listener: (event: Pick<MessageEvent, 'data' | 'origin' | 'source'>) => void): () => void;
  /** Cleans the frame's SVG before it reaches the page. */
  sanitize(svg: string): string;
}

interface Pending {
  resolve(outcome: DiagramOutcome): void;
  timer: unknown;
}

export class DiagramClient {
  private frame: FrameHandle | null = null;
  private ready: Promise<boolean> | null = null;
  private announce: (() => void) | null = null;
  private readonly pending = new Map<string, Pending>();
  private unlisten: (() => void) | null = null;
  private counter = 0;
  private readonly prefix = Math.random().toString(36).slice(2, 8);

  constructor(private readonly env: DiagramClientEnvironment) {}

  async render(source: string, language = 'mermaid'): Promise<DiagramOutcome> {
    if (source.length > maxDiagramSource) return { error: diagramTooLarge };
    const frame = this.start();
    if (!(await this.ready)) return { error: diagramLoadFailed };
    if (frame !== this.frame) return this.render(source, language);
    const id = `${this.prefix}-${++this.counter}`;
    return new Promise<DiagramOutcome>((resolve) => {
      const timer = this.env.timers.setTimeout(() => {
        this.pending.delete(id);
        resolve({ error: diagramTimedOut });
        // A frame that is still busy with this drawing is of no further use.
        this.reset();
      }, renderLimitMs);
      this.pending.set(id, { resolve, timer });
      frame.target.postMessage({ type: 'pindral-diagram', id, source, language }, this.env.origin);
    });
  }

  /** Removes the frame and stops listening; pending drawings end with an error. */
  close(): void {
    this.reset();
    this.unlisten?.();
    this.unlisten = null;
  }

  private start(): FrameHandle {
    this.unlisten ??= this.env.listen((event) => this.receive(event));
    if (this.frame) return this.frame;
    const frame = this.env.createFrame();
    this.frame = frame;
    this.ready = new Promise<boolean>((resolve) => {
      const timer = this.env.timers.setTimeout(() => {
        if (this.frame === frame) this.reset();
        resolve(false);
      }, loadLimitMs);
      this.announce = () => {
        this.env.timers.clearTimeout(timer);
        resolve(true);
      };
    });
    return frame;
  }

  private reset(): void {
    this.frame?.remove();
    this.frame = null;
    this.ready = null;
    this.announce = null;
    for (const [id, pending] of this.pending) {
      this.env.timers.clearTimeout(pending.timer);
      pending.resolve({ error: diagramLoadFailed });
      this.pending.delete(id);
    }
  }

  private receive(event: Pick<MessageEvent, 'data' | 'origin' | 'source'>): void {
    if (!this.frame || event.origin !== this.env.origin || event.source !== this.frame.target) return;
    const data = event.data as Partial<DiagramResult> | null;
    if (typeof data !== 'object' || data === null) return;
    if ((data.type as string) === 'pindral-diagram-ready') {
      this.announce?.();
      return;
    }
    if (data.type !== 'pindral-diagram-result' || typeof data.id !== 'string') return;
    const pending = this.pending.get(data.id);
    if (!pending) return;
    this.pending.delete(data.id);
    this.env.timers.clearTimeout(pending.timer);
    if (typeof data.svg === 'string') pending.resolve({ svg: this.env.sanitize(data.svg) });
    else pending.resolve({ error: typeof data.error === 'string' && data.error ? data.error : diagramLoadFailed });
  }
}
