// "Export .excalidraw", ".png" and ".svg" of a drawing: the file name, the content read as a
// data URL, and the hand-off to the host's save dialog (desktop) or a download (browser).
// Exporting a copy changes nothing on the service and nothing in the unsaved-work state.
import { translate } from '../i18n';

export type DrawingFormat = 'excalidraw' | 'png' | 'svg';

export const unreadablePreview = 'Unable to read drawing preview.';

const unsafeInName = /[\\/:*?"<>|]/g;
const drawingSuffix = /\.excalidraw$/i;

export function drawingFileName(title: string, format: DrawingFormat, fallback = 'Drawing'): string {
  const base = (title === '' ? fallback : title).replace(drawingSuffix, '').replace(unsafeInName, '_');
  return `${base}.${format}`;
}

const types: Record<DrawingFormat, string> = {
  excalidraw: 'application/json',
  png: 'image/png',
  svg: 'image/svg+xml',
};

export interface DrawingExportTarget {
  /** The host's SaveDrawing (file name, base64 bytes), when the page runs in the desktop app. */
  saveDrawing?: (name: string, base64: string) => Promise<void>;
  /** Offers the bytes as a download (a browser). */
  download: (name: string, blob: Blob) => void;
}

/** The content of one export; `render` makes the image (or scene text) when asked. */
export type DrawingContent = () => Promise<Blob | string>;

/** Reads a blob as a data URL; fails with the drawing message when the bytes cannot be read. */
export function readDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(translate(unreadablePreview))));
    reader.onerror = () => reject(new Error(translate(unreadablePreview)));
    reader.readAsDataURL(blob);
  });
}

export async function exportDrawing(
  title: string,
  format: DrawingFormat,
  content: DrawingContent,
  target: DrawingExportTarget,
  fallbackTitle = 'Drawing',
): Promise<void> {
  const name = drawingFileName(title, format, fallbackTitle);
  let blob: Blob;
  try {
    const made = await content();
    blob = typeof made === 'string' ? new Blob([made], { type: types[format] }) : made;
  } catch {
    throw new Error(translate(unreadablePreview));
  }
  if (!target.saveDrawing) {
    target.download(name, blob);
    return;
  }
  const url = await readDataUrl(blob);
  const comma = url.indexOf(',');
  if (comma < 0) throw new Error(translate(unreadablePreview));
  await target.saveDrawing(name, url.slice(comma + 1));
}

/** The scene as a ".excalidraw" file: its JSON indented by two spaces. */
export function sceneFile(scene: unknown): string {
  return JSON.stringify(scene, null, 2);
}

export function browserDownloadBlob(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}
