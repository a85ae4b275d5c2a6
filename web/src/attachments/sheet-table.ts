// Turns a workbook read by SheetJS into plain tables of text: what the spreadsheet viewer shows.
// Only cached cell values are read (formulas are never evaluated) and every value leaves as a
// string, so nothing the file holds can become markup or an object with behaviour.
import type { WorkBook, WorkSheet } from 'xlsx';

/** Rows and columns beyond these are left out of the viewer (the file stays downloadable). */
export const maxShownRows = 500;
export const maxShownColumns = 50;
export const maxShownSheets = 30;

export interface SheetTable {
  name: string;
  /** Rows of cell texts, at most maxShownRows by maxShownColumns. */
  rows: string[][];
  /** The sheet's size in the file, before the caps. */
  totalRows: number;
  totalColumns: number;
}

/** Decodes "B12" into zero-based column and row. */
function cellAt(ref: string): { c: number; r: number } | null {
  const m = /^\$?([A-Z]{1,3})\$?([0-9]{1,7})$/.exec(ref);
  if (!m) return null;
  let c = 0;
  for (const ch of m[1]) c = c * 26 + (ch.charCodeAt(0) - 64);
  return { c: c - 1, r: Number(m[2]) - 1 };
}

function extent(sheet: WorkSheet): { s: { c: number; r: number }; e: { c: number; r: number } } | null {
  // A sheet read with a row cap keeps its real range under "!fullref".
  const ref = String(sheet['!fullref'] ?? sheet['!ref'] ?? '');
  const [from, to = from] = ref.split(':');
  const s = cellAt(from);
  const e = cellAt(to);
  if (!s || !e || e.r < s.r || e.c < s.c) return null;
  return { s, e };
}

function columnName(c: number): string {
  let name = '';
  for (let n = c + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}

function cellText(cell: unknown): string {
  if (!cell || typeof cell !== 'object') return '';
  const { w, v } = cell as { w?: unknown; v?: unknown };
  if (typeof w === 'string') return w;
  if (v === undefined || v === null) return '';
  if (v instanceof Date) return v.toISOString();
  return typeof v === 'object' ? '' : String(v);
}

/** The workbook's sheets as capped tables of text. */
export function sheetTables(book: WorkBook): SheetTable[] {
  const names = Array.isArray(book.SheetNames) ? book.SheetNames.slice(0, maxShownSheets) : [];
  return names.map((name) => {
    const sheet = Object.prototype.hasOwnProperty.call(book.Sheets, name) ? book.Sheets[name] : undefined;
    const range = sheet ? extent(sheet) : null;
    if (!sheet || !range) return { name: String(name), rows: [], totalRows: 0, totalColumns: 0 };
    const totalRows = range.e.r - range.s.r + 1;
    const totalColumns = range.e.c - range.s.c + 1;
    const rows: string[][] = [];
    for (let r = range.s.r; r < range.s.r + Math.min(totalRows, maxShownRows); r++) {
      const row: string[] = [];
      for (let c = range.s.c; c < range.s.c + Math.min(totalColumns, maxShownColumns); c++) {
        const ref = `${columnName(c)}${r + 1}`;
        row.push(Object.prototype.hasOwnProperty.call(sheet, ref) ? cellText(sheet[ref]) : '');
      }
      rows.push(row);
    }
    return { name: String(name), rows, totalRows, totalColumns };
  });
}

/** Checks a worker's answer and copies it into fresh tables of strings, dropping anything else. */
export function checkedTables(answer: unknown): SheetTable[] | null {
  if (!Array.isArray(answer)) return null;
  const tables: SheetTable[] = [];
  for (const item of answer.slice(0, maxShownSheets)) {
    if (!item || typeof item !== 'object') return null;
    const { name, rows, totalRows, totalColumns } = item as Record<string, unknown>;
    if (typeof name !== 'string' || !Array.isArray(rows) || !Number.isSafeInteger(totalRows) || !Number.isSafeInteger(totalColumns)) return null;
    if (rows.length > maxShownRows) return null;
    const copied: string[][] = [];
    for (const row of rows) {
      if (!Array.isArray(row) || row.length > maxShownColumns || !row.every((cell) => typeof cell === 'string')) return null;
      copied.push(row.map(String));
    }
    tables.push({ name, rows: copied, totalRows: totalRows as number, totalColumns: totalColumns as number });
  }
  return tables;
}
