// PDF pages drawn onto canvases by PDF.js. This module, PDF.js and its worker (carried in the
// build) load when the first PDF is opened, never at start-up.
import { GlobalWorkerOptions, getDocument, version } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

GlobalWorkerOptions.workerSrc = workerUrl;

export const pdfUnreadable = 'This PDF could not be opened.';
/** Pages beyond this are left out of the viewer (the file stays downloadable). */
export const maxShownPages = 200;

export interface ShownPdf {
  pages: number;
  shown: number;
}

/** Draws the document's pages into `into`, one canvas each, at `width` CSS pixels. */
export async function showPdf(bytes: Uint8Array, into: HTMLElement, width: number, signal: AbortSignal): Promise<ShownPdf> {
  const data = `/vendor/pdfjs/${version}`;
  const task = getDocument({
    data: bytes,
    enableXfa: false,
    cMapUrl: `${data}/cmaps/`,
    standardFontDataUrl: `${data}/standard_fonts/`,
    wasmUrl: `${data}/wasm/`,
    iccUrl: `${data}/iccs/`,
  });
  signal.addEventListener('abort', () => void task.destroy(), { once: true });
  let document;
  try {
    document = await task.promise;
  } catch {
    throw new Error(pdfUnreadable);
  }
  const shown = Math.min(document.numPages, maxShownPages);
  const scale = window.devicePixelRatio || 1;
  for (let number = 1; number <= shown && !signal.aborted; number++) {
    const page = await document.getPage(number);
    const base = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: (width / base.width) * scale });
    const canvas = window.document.createElement('canvas');
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    canvas.style.width = `${Math.floor(viewport.width / scale)}px`;
    canvas.dataset.page = String(number);
    into.append(canvas);
    await page.render({ canvas, viewport }).promise;
  }
  return { pages: document.numPages, shown };
}
