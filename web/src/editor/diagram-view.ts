// Code blocks whose language is "mermaid" show their diagram below the editable source. The
// drawing is made in the sandboxed diagram frame and only the sanitised SVG comes back; the
// block itself (and so its Markdown) stays an ordinary fenced code block.
import { CodeBlockHighlight } from './code-highlight';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { NodeView, ViewMutationRecord } from '@tiptap/pm/view';
import { t, translate } from '../i18n';

/** How long the source must rest before it is drawn again. */
const redrawAfterMs = 400;

const isDiagram = (node: PMNode) => String(node.attrs.language ?? '').toLowerCase() === 'mermaid';

class CodeBlockView implements NodeView {
  dom: HTMLElement;
  contentDOM: HTMLElement;
  private preview: HTMLElement | null = null;
  private timer: number | undefined;
  private drawn: string | null = null;
  private generation = 0;

  constructor(private node: PMNode, languageClassPrefix: string) {
    this.dom = document.createElement('div');
    this.dom.className = 'code-block';
    const pre = document.createElement('pre');
    const code = document.createElement('code');
    const language = node.attrs.language as string | null;
    if (language) code.className = `${languageClassPrefix}${language}`;
    pre.append(code);
    this.dom.append(pre);
    this.contentDOM = code;
    if (isDiagram(node)) {
      this.preview = document.createElement('div');
      this.preview.className = 'diagram';
      this.preview.contentEditable = 'false';
      this.preview.dataset.testid = 'diagram';
      this.dom.append(this.preview);
      this.draw();
    }
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type || node.attrs.language !== this.node.attrs.language) return false;
    this.node = node;
    if (this.preview && node.textContent !== this.drawn) {
      window.clearTimeout(this.timer);
      this.timer = window.setTimeout(() => this.draw(), redrawAfterMs);
    }
    return true;
  }

  private draw(): void {
    const preview = this.preview;
    if (!preview) return;
    const source = this.node.textContent;
    this.drawn = source;
    const generation = ++this.generation;
    if (source.trim() === '') {
      preview.replaceChildren();
      return;
    }
    preview.setAttribute('aria-busy', 'true');
    void import('../diagram/page')
      .then(({ diagrams }) => diagrams().render(source, 'mermaid'))
      .catch((error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }))
      .then((outcome) => {
        if (generation !== this.generation) return;
        preview.removeAttribute('aria-busy');
        if ('svg' in outcome) {
          // Sanitised by the diagram client before it gets here.
          preview.innerHTML = outcome.svg;
          preview.dataset.state = 'drawn';
        } else {
          const message = document.createElement('p');
          message.className = 'diagram-error';
          message.setAttribute('role', 'alert');
          message.dataset.testid = 'diagram-error';
          message.textContent = translate(outcome.error);
          preview.replaceChildren(message);
          preview.dataset.state = 'error';
        }
      });
  }

  ignoreMutation(mutation: ViewMutationRecord): boolean {
    if (mutation.type === 'selection') return false;
    return !this.contentDOM.contains(mutation.target);
  }

  stopEvent(event: Event): boolean {
    return this.preview?.contains(event.target as Node) ?? false;
  }

  destroy(): void {
    window.clearTimeout(this.timer);
    this.generation += 1;
  }
}

/** The notes' code block: highlighted source, and the diagram for mermaid blocks. */
export const DiagramCodeBlock = CodeBlockHighlight.extend({
  // Named here so the highlighting block's plugins are built once: an inherited field would run
  // with `parent` pointing at the highlighting block itself and add its plugin twice.
  addProseMirrorPlugins() {
    return this.parent?.() ?? [];
  },
  addNodeView() {
    const prefix = this.options.languageClassPrefix ?? 'language-';
    return ({ node }) => new CodeBlockView(node, prefix);
  },
});
