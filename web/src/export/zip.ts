// The browser's form of an export: one ZIP archive with everything under the folder "Pindral/".
import { zipSync, type Zippable } from 'fflate';
import type { ExportEntry } from '../host/host';

const top = 'Pindral/';
const encoder = new TextEncoder();

function fromBase64(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export function zipExport(entries: ExportEntry[]): Uint8Array {
  const files: Zippable = {};
  for (const entry of entries) {
    if (entry.directory) files[`${top}${entry.path}/`] = new Uint8Array(0);
    else files[top + entry.path] = entry.base64 ? fromBase64(entry.base64) : encoder.encode(entry.contents);
  }
  return zipSync(files, { level: 1 });
}

/** Offers the archive as a download; the link is let go after 30 seconds. */
export function downloadZip(name: string, bytes: Uint8Array): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'application/zip' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}
