// Drawings embedded in notes: an image whose target is "pindral-drawing:" followed by the
// drawing's identifier shows the drawing's stored preview. The Markdown keeps the embed as it is
// (exports rewrite it to the preview file); only what the editor shows changes. When previews
// cannot be read yet, or a drawing has none, the embed shows its text instead of an image.
import Image from '@tiptap/extension-image';
import type { Node as PMNode } from '@tiptap/pm/model';
import { t } from '../i18n';
import { drawingPreview, embeddedDrawingId } from './previews';

/** The editor's image node: other images as before, drawing embeds through their preview. */
type ImageViewProps = { node: PMNode; HTMLAttributes: Record<string, unknown> };

/** The view of a drawing embed: the drawing's stored preview in place of the image. */
export function drawingEmbedView({ node, HTMLAttributes }: ImageViewProps) {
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
    update: (next: PMNode) => next.type === node.type && next.attrs.src === src && next.attrs.alt === node.attrs.alt && next.attrs.title === node.attrs.title,
  };
}

/** The editor's image node: other images as before, drawing embeds through their preview. */
export const DrawingAwareImage = Image.extend({
  addNodeView() {
    return (props) => drawingEmbedView(props);
  },
});
