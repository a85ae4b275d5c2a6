// Drawings embedded in notes: an image whose target is "pindral-drawing:" followed by the
// drawing's identifier shows the drawing's stored preview. The Markdown keeps the embed as it is
// (exports rewrite it to the preview file); only what the editor shows changes. The views tell
// this module how to read a drawing's preview; until they do, or when a drawing has no preview,
// the embed shows its text instead of an image.
import Image from '@tiptap/extension-image';
import { t } from '../i18n';

const embedTarget = /^pindral-drawing:([A-Za-z0-9_-]+)$/i;

export function embeddedDrawingId(src: unknown): string | null {
  return typeof src === 'string' ? (embedTarget.exec(src.trim())?.[1] ?? null) : null;
}

/** Reads a drawing's preview as a data URL, or null when it has none. */
export type PreviewLoader = (id: string) => Promise<string | null>;

let loader: PreviewLoader | null = null;
const previews = new Map<string, Promise<string | null>>();

/** Sets how previews are read (the workspace view does, for the workspace in view). */
export function usePreviewLoader(next: PreviewLoader | null): void {
  loader = next;
  previews.clear();
}

/** Forgets a drawing's preview, so embeds opened later read the newly saved one. */
export function forgetPreview(id: string): void {
  previews.delete(id);
}

export function drawingPreview(id: string): Promise<string | null> {
  if (!loader) return Promise.resolve(null);
  let found = previews.get(id);
  if (!found) {
    found = loader(id).catch(() => null);
    previews.set(id, found);
    // A failed read is not kept: the next embed of the drawing tries again.
    void found.then((url) => url === null && previews.get(id) === found && previews.delete(id));
  }
  return found;
}

/** The editor's image node: other images as before, drawing embeds through their preview. */
export const DrawingAwareImage = Image.extend({
  addNodeView() {
    return ({ node, HTMLAttributes }) => {
      const id = embeddedDrawingId(node.attrs.src);
      const dom = document.createElement('img');
      for (const [name, value] of Object.entries(HTMLAttributes)) {
        if (value === null || value === undefined) continue;
        if (id !== null && name === 'src') continue;
        dom.setAttribute(name, String(value));
      }
      if (id !== null) {
        dom.dataset.drawing = id;
        dom.alt = String(node.attrs.alt || t('Drawing'));
        dom.classList.add('drawing-embed');
        void drawingPreview(id).then((url) => {
          if (url) dom.src = url;
          else dom.dataset.missing = 'true';
        });
      }
      const src = node.attrs.src;
      return {
        dom,
        // Another target means another image: draw it anew.
        update: (next) => next.type === node.type && next.attrs.src === src && next.attrs.alt === node.attrs.alt && next.attrs.title === node.attrs.title,
      };
    };
  },
});
