// Spreadsheets opened from a note. SheetJS reads the file inside a worker made for that one file
// (see sheet-worker.ts): the page never runs the parser, a file that keeps it busy is stopped
// after a time limit, and only checked tables of text come back. This module and the worker load
// when the first spreadsheet is opened, never at start-up.
import { maxAttachmentBytes } from './files';
import { checkedTables, type SheetTable } from './sheet-table';

export { maxShownColumns, maxShownRows, type SheetTable } from './sheet-table';

export const spreadsheetUnreadable = 'This spreadsheet could not be opened.';
export const spreadsheetTooLarge = 'This spreadsheet is too large to be shown here. Download the file to open it.';
export const spreadsheetTooSlow = 'This spreadsheet took too long to read. Download the file to open it.';

/** Larger files are not read at all. */
export const maxSpreadsheetBytes = maxAttachmentBytes;
/** The worker is ended when it has not answered by then. */
export const spreadsheetTimeLimitMs = 10_000;

/** The part of a Worker the reader uses. */
export type SheetWorker = Pick<Worker, 'onmessage' | 'onerror' | 'postMessage' | 'terminate'>;

export interface ReadOptions {
  signal?: AbortSignal;
  timeLimitMs?: number;
  startWorker?: () => SheetWorker;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

const startSheetWorker = (): SheetWorker => new Worker(new URL('./sheet-worker.ts', import.meta.url), { type: 'module' });

/** Reads a spreadsheet's sheets; rejects with one of the messages above when it cannot. */
export function readSpreadsheet(bytes: Uint8Array, options: ReadOptions = {}): Promise<SheetTable[]> {
  const {
    signal,
    timeLimitMs = spreadsheetTimeLimitMs,
    startWorker = startSheetWorker,
    setTimer = (run, ms) => setTimeout(run, ms),
    clearTimer = (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  } = options;
  if (bytes.byteLength > maxSpreadsheetBytes) return Promise.reject(new Error(spreadsheetTooLarge));
  if (signal?.aborted) return Promise.reject(new Error(spreadsheetUnreadable));
  return new Promise((resolve, reject) => {
    let worker: SheetWorker;
    try {
      worker = startWorker();
    } catch {
      reject(new Error(spreadsheetUnreadable));
      return;
    }
    let timer: unknown;
    const finish = (outcome: SheetTable[] | Error) => {
      clearTimer(timer);
      signal?.removeEventListener('abort', aborted);
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    const aborted = () => finish(new Error(spreadsheetUnreadable));
    signal?.addEventListener('abort', aborted, { once: true });
    timer = setTimer(() => finish(new Error(spreadsheetTooSlow)), timeLimitMs);
    worker.onmessage = (event) => {
      const answer = event.data as { tables?: unknown } | null;
      const tables = answer && typeof answer === 'object' ? checkedTables(answer.tables) : null;
      finish(tables ?? new Error(spreadsheetUnreadable));
    };
    worker.onerror = () => finish(new Error(spreadsheetUnreadable));
    // The worker gets its own copy: the caller's bytes stay usable for the download link.
    const copy = bytes.slice().buffer;
    worker.postMessage({ bytes: copy }, [copy]);
  });
}
