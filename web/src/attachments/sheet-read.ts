// SheetJS's reading of a spreadsheet file into the viewer's tables. Runs in the spreadsheet
// worker only (sheet-worker.ts), never on the page.
import { read } from 'xlsx';
import { maxShownRows, sheetTables, type SheetTable } from './sheet-table';

/** The file's sheets as capped tables of text; throws when SheetJS cannot read it. */
export function readTables(bytes: Uint8Array): SheetTable[] {
  const book = read(bytes, {
    type: 'array',
    // Rows past what the viewer shows are not even read.
    sheetRows: maxShownRows,
    cellFormula: false,
    cellHTML: false,
    cellStyles: false,
    bookVBA: false,
    bookDeps: false,
    bookFiles: false,
  });
  return sheetTables(book);
}
