// Pictures in a note. An image whose target is an uploaded file is read through the service with
// the account's sign-in and shown from a local object URL; other images keep their address.
import Image, { type ImageOptions } from '@tiptap/extension-image';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { NodeView } from '@tiptap/pm/view';
import { t } from '../i18n';
import type { NoteFiles } from './files';
import { attachmentId } from './reference';
import { drawingEmbedView } from '../drawing/embed';
import { embeddedDrawingId } from '../drawing/previews';

class ImageView implements NodeView {
  dom: HTMLImageElement;
  private url: string | null = null;
  private src: string | null = null;
  private generation = 0;

  constructor(private node: PMNode, private readonly files: NoteFiles | null) {
    this.dom = document.createElement('img');
    this.show(node);
  }

  private show(node: PMNode): void {
    const { src, alt, title } = node.attrs as { src: string | null; alt: string | null; title: string | null };
    this.dom.alt = alt ?? '';
    if (title) this.dom.title = title;
    else this.dom.removeAttribute('title');
    if (src === this.src) return;
    this.src = src;
    this.release();
    const id = attachmentId(src);
    if (id === null) {
      delete this.dom.dataset.fileId;
      if (src) this.dom.src = src;
      else this.dom.removeAttribute('src');
      return;
    }
    this.dom.dataset.fileId = id;
    this.dom.removeAttribute('src');
    this.dom.dataset.state = 'loading';
    const generation = ++this.generation;
    if (!this.files) return;
    this.files.read(id).then(
      (blob) => {
        if (generation !== this.generation) return;
        this.url = URL.createObjectURL(blob);
        this.dom.src = this.url;
        this.dom.dataset.state = 'shown';
      },
      (error: unknown) => {
        if (generation !== this.generation) return;
        this.dom.dataset.state = 'error';
        this.dom.title = t('The picture could not be loaded: {reason}', { reason: error instanceof Error ? error.message : String(error) });
      },
    );
  }

  update(node: PMNode): boolean {
    // A drawing embed has a view of its own.
    if (node.type !== this.node.type || embeddedDrawingId(node.attrs.src) !== null) return false;
    this.node = node;
    this.show(node);
    return true;
  }

  private release(): void {
    this.generation += 1;
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
  }

  destroy(): void {
    this.release();
  }
}

export const AttachmentImage = Image.extend<ImageOptions & { files: NoteFiles | null }>({
  addOptions() {
    return { ...(this.parent?.() as ImageOptions), files: null };
  },
  addNodeView() {
    const files = this.options.files;
    // Drawing embeds show the drawing's preview; every other image is shown here.
    return (props) => (embeddedDrawingId(props.node.attrs.src) !== null ? drawingEmbedView(props) : new ImageView(props.node, files));
  },
});
