import { describe, expect, it, vi } from 'vitest';
import { utils, write } from 'xlsx';
import { readTables } from './sheet-read';
import { maxShownColumns, maxShownRows } from './sheet-table';
import { maxSpreadsheetBytes, readSpreadsheet, spreadsheetTooLarge, spreadsheetTooSlow, spreadsheetUnreadable, type SheetWorker } from './sheet';

function workbook(sheets: Record<string, unknown[][]>, bookType: 'xlsx' | 'ods' | 'csv' = 'xlsx'): Uint8Array {
  const book = utils.book_new();
  for (const [name, rows] of Object.entries(sheets)) utils.book_append_sheet(book, utils.aoa_to_sheet(rows), name);
  return new Uint8Array(write(book, { type: 'array', bookType }));
}

describe('reading spreadsheet files into tables', () => {
  it('gives every value as text, formulas as their stored result, markup as written', () => {
    const book = utils.book_new();
    const sheet = utils.aoa_to_sheet([
      ['Item', 'Cost'],
      ['<img src=x onerror=alert(1)>', 12.5],
      ['Total', { t: 'n', v: 99, f: 'B2*1000' }],
      [true, new Date(Date.UTC(2026, 0, 2))],
    ]);
    utils.book_append_sheet(book, sheet, 'Budget');
    utils.book_append_sheet(book, utils.aoa_to_sheet([]), 'Empty');
    const [budget, empty] = readTables(new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' })));
    expect(budget.name).toBe('Budget');
    expect(budget.rows[0]).toEqual(['Item', 'Cost']);
    expect(budget.rows[1]).toEqual(['<img src=x onerror=alert(1)>', '12.5']);
    // The stored result, never a recomputation (B2*1000 would be 12500).
    expect(budget.rows[2]).toEqual(['Total', '99']);
    expect(budget.rows[3][0]).toBe('TRUE');
    expect(budget.rows.flat().every((cell) => typeof cell === 'string')).toBe(true);
    expect(empty).toMatchObject({ name: 'Empty', rows: [], totalRows: 0 });
  });

  it('reads OpenDocument and CSV too', () => {
    for (const type of ['ods', 'csv'] as const) {
      const [first] = readTables(workbook({ Sheet1: [['a', 'b'], [1, 2]] }, type));
      expect(first.rows, type).toEqual([['a', 'b'], ['1', '2']]);
    }
  });

  it('shows at most the capped rows and columns but counts the whole sheet', () => {
    // A first row across every column and a first column down every row, so the sheet is big but cheap.
    const rows: unknown[][] = Array.from({ length: maxShownRows + 40 }, (_, r) => [`r${r}`]);
    rows[0] = Array.from({ length: maxShownColumns + 5 }, (_, c) => `c${c}`);
    const [big] = readTables(workbook({ Big: rows }));
    expect(big.rows.length).toBe(maxShownRows);
    expect(big.rows.every((row) => row.length === maxShownColumns)).toBe(true);
    expect(big.rows[0][maxShownColumns - 1]).toBe(`c${maxShownColumns - 1}`);
    expect(big.rows[maxShownRows - 1][0]).toBe(`r${maxShownRows - 1}`);
    expect([big.totalRows, big.totalColumns]).toEqual([maxShownRows + 40, maxShownColumns + 5]);
  });

  it('throws on a broken archive', () => {
    const good = workbook({ S: [['x']] });
    const broken = good.slice(0, 200);
    expect(() => readTables(broken)).toThrow();
  });
});

// A worker that records what it was given and answers only when told.
function fakeWorker() {
  const worker = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    onerror: null as ((event: Event) => void) | null,
    posted: [] as unknown[],
    terminated: false,
    postMessage(message: unknown) {
      this.posted.push(message);
    },
    terminate() {
      this.terminated = true;
    },
    answer(data: unknown) {
      this.onmessage?.({ data } as MessageEvent);
    },
  };
  return worker;
}

function fakeTimers() {
  const pending: { run: () => void; ms: number; cleared: boolean }[] = [];
  return {
    pending,
    setTimer: (run: () => void, ms: number) => {
      const timer = { run, ms, cleared: false };
      pending.push(timer);
      return timer;
    },
    clearTimer: (timer: unknown) => {
      (timer as { cleared: boolean }).cleared = true;
    },
    fire: () => pending.filter((t) => !t.cleared).forEach((t) => t.run()),
  };
}

describe('the spreadsheet worker from the page', () => {
  const bytes = new Uint8Array([1, 2, 3]);

  it('hands the worker a copy of the file and gives back its checked tables, then ends it', async () => {
    const worker = fakeWorker();
    const timers = fakeTimers();
    const reading = readSpreadsheet(bytes, { startWorker: () => worker as unknown as SheetWorker, ...timers });
    expect((worker.posted[0] as { bytes: ArrayBuffer }).bytes.byteLength).toBe(3);
    expect(bytes.byteLength).toBe(3);
    worker.answer({ tables: [{ name: 'S', rows: [['a', '1']], totalRows: 1, totalColumns: 2 }] });
    await expect(reading).resolves.toEqual([{ name: 'S', rows: [['a', '1']], totalRows: 1, totalColumns: 2 }]);
    expect(worker.terminated).toBe(true);
    expect(timers.pending[0].cleared).toBe(true);
  });

  it('ends a worker that has not answered within the time limit', async () => {
    const worker = fakeWorker();
    const timers = fakeTimers();
    const reading = readSpreadsheet(bytes, { startWorker: () => worker as unknown as SheetWorker, timeLimitMs: 10_000, ...timers });
    expect(timers.pending[0].ms).toBe(10_000);
    timers.fire();
    await expect(reading).rejects.toThrow(spreadsheetTooSlow);
    expect(worker.terminated).toBe(true);
    // A late answer changes nothing.
    worker.answer({ tables: [] });
  });

  it('refuses a file over the limit without starting a worker', async () => {
    const startWorker = vi.fn();
    await expect(readSpreadsheet(new Uint8Array(maxSpreadsheetBytes + 1), { startWorker })).rejects.toThrow(spreadsheetTooLarge);
    expect(startWorker).not.toHaveBeenCalled();
  });

  it.each([
    ['a failure', { failed: true }],
    ['no tables', { tables: 'nope' }],
    ['a cell that is not text', { tables: [{ name: 'S', rows: [[{ toString: 'x' }]], totalRows: 1, totalColumns: 1 }] }],
    ['too many rows', { tables: [{ name: 'S', rows: Array.from({ length: maxShownRows + 1 }, () => ['']), totalRows: 1, totalColumns: 1 }] }],
    ['a size that is not a number', { tables: [{ name: 'S', rows: [], totalRows: '1', totalColumns: 1 }] }],
  ])('reports an unreadable file on %s', async (_, answer) => {
    const worker = fakeWorker();
    const reading = readSpreadsheet(bytes, { startWorker: () => worker as unknown as SheetWorker, ...fakeTimers() });
    worker.answer(answer);
    await expect(reading).rejects.toThrow(spreadsheetUnreadable);
    expect(worker.terminated).toBe(true);
  });

  it('ends the worker when the viewer closes or the worker fails', async () => {
    const closed = new AbortController();
    const first = fakeWorker();
    const reading = readSpreadsheet(bytes, { startWorker: () => first as unknown as SheetWorker, signal: closed.signal, ...fakeTimers() });
    closed.abort();
    await expect(reading).rejects.toThrow(spreadsheetUnreadable);
    expect(first.terminated).toBe(true);

    const second = fakeWorker();
    const failing = readSpreadsheet(bytes, { startWorker: () => second as unknown as SheetWorker, ...fakeTimers() });
    second.onerror?.(new Event('error'));
    await expect(failing).rejects.toThrow(spreadsheetUnreadable);
    expect(second.terminated).toBe(true);
  });
});
