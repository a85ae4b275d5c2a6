// Reads one spreadsheet and answers with its tables of text. Each file gets a worker of its own,
// ended after the answer: whatever a crafted file does to this worker's objects while SheetJS
// reads it stays in this worker and ends with it.
import { readTables } from './sheet-read';

self.onmessage = (event: MessageEvent<{ bytes: ArrayBuffer }>) => {
  let answer: { tables: unknown } | { failed: true };
  try {
    answer = { tables: readTables(new Uint8Array(event.data.bytes)) };
  } catch {
    answer = { failed: true };
  }
  self.postMessage(answer);
};
