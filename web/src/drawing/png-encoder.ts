// Turns a rendered canvas into a PNG data URL. Where the web view offers workers with an
// OffscreenCanvas, the canvas's pixels are copied into an ImageBitmap and compressed in one
// long-lived worker (png-worker.ts), so a preview of a large drawing does not hold up the page;
// elsewhere, or when the worker fails, the canvas is encoded on the page as before.
import type { PngAnswer, PngRequest } from './png-worker';

/** The part of a Worker the encoder uses. */
export type PngWorker = Pick<Worker, 'onmessage' | 'onerror' | 'postMessage'>;

export interface EncoderOptions {
  startWorker?: (() => PngWorker) | null;
  /** Copies the canvas's pixels (createImageBitmap). */
  snapshot?: (canvas: HTMLCanvasElement) => Promise<ImageBitmap>;
  /** Encodes on the page (canvas.toBlob and a FileReader). */
  onPage: (canvas: HTMLCanvasElement) => Promise<string>;
}

const canUseWorker = () => typeof Worker === 'function' && typeof OffscreenCanvas === 'function' && typeof createImageBitmap === 'function';

export function defaultPngWorker(): PngWorker {
  return new Worker(new URL('./png-worker.ts', import.meta.url), { type: 'module' });
}

export class PngEncoder {
  private worker: PngWorker | null = null;
  private broken = false;
  private next = 1;
  private readonly waiting = new Map<number, (url: string | null) => void>();

  constructor(private readonly options: EncoderOptions) {}

  private start(): PngWorker | null {
    if (this.worker || this.broken) return this.worker;
    const make = this.options.startWorker === undefined ? (canUseWorker() ? defaultPngWorker : null) : this.options.startWorker;
    if (!make) {
      this.broken = true;
      return null;
    }
    try {
      const worker = make();
      worker.onmessage = (event: MessageEvent<PngAnswer>) => {
        const answer = event.data;
        const done = this.waiting.get(answer?.id);
        if (!done) return;
        this.waiting.delete(answer.id);
        done('url' in answer && typeof answer.url === 'string' && answer.url.startsWith('data:image/png;base64,') ? answer.url : null);
      };
      // A worker that cannot start (or dies) is not tried again: every waiting preview and every
      // later one is encoded on the page.
      worker.onerror = () => {
        this.broken = true;
        this.worker = null;
        for (const done of this.waiting.values()) done(null);
        this.waiting.clear();
      };
      this.worker = worker;
    } catch {
      this.broken = true;
    }
    return this.worker;
  }

  /** The canvas as a PNG data URL. */
  async encode(canvas: HTMLCanvasElement): Promise<string> {
    const worker = this.start();
    if (worker) {
      try {
        const snapshot = this.options.snapshot ?? ((c: HTMLCanvasElement) => createImageBitmap(c));
        const bitmap = await snapshot(canvas);
        const id = this.next++;
        const url = await new Promise<string | null>((resolve, reject) => {
          this.waiting.set(id, resolve);
          try {
            worker.postMessage({ id, bitmap } satisfies PngRequest, [bitmap]);
          } catch (error) {
            this.waiting.delete(id);
            reject(error);
          }
        });
        if (url !== null) return url;
      } catch {
        // Encoded on the page below.
      }
    }
    return this.options.onPage(canvas);
  }
}
