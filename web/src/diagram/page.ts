// The page's one diagram client, with a real frame, window messages and DOMPurify.
import DOMPurify from 'dompurify';
import { DiagramClient } from './client';

let client: DiagramClient | null = null;

/** Keeps SVG drawing markup (and its style sheet) and drops scripts, handlers, links and HTML. */
export function sanitizeDiagram(svg: string): string {
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: ['a', 'foreignObject', 'image', 'use', 'script'],
    FORBID_ATTR: ['href', 'xlink:href'],
  });
}

export function diagrams(): DiagramClient {
  client ??= new DiagramClient({
    origin: window.location.origin,
    timers: {
      setTimeout: (run, ms) => window.setTimeout(run, ms),
      clearTimeout: (handle) => window.clearTimeout(handle as number),
    },
    createFrame() {
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
      frame.setAttribute('aria-hidden', 'true');
      frame.tabIndex = -1;
      frame.dataset.testid = 'diagram-frame';
      // Hidden but laid out: the drawing library measures its text.
      frame.style.cssText = 'position:fixed;left:-10000px;top:0;width:1200px;height:900px;border:0;visibility:hidden';
      frame.src = '/diagram';
      document.body.append(frame);
      const target = frame.contentWindow;
      if (!target) throw new Error('The diagram frame has no window.');
      return { target, remove: () => frame.remove() };
    },
    listen(listener) {
      window.addEventListener('message', listener);
      return () => window.removeEventListener('message', listener);
    },
    sanitize: sanitizeDiagram,
  });
  return client;
}
