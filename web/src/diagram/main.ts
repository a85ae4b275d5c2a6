// The /diagram page: mermaid is loaded here only, on the first request, never in the app page.
import { startDiagramFrame, type DiagramRenderer } from './frame';

type Mermaid = typeof import('mermaid').default;
let loading: Promise<Mermaid> | null = null;

function mermaid(): Promise<Mermaid> {
  loading ??= import('mermaid').then(({ default: m }) => {
    // Strict: no click handlers, no HTML in labels; labels are SVG text, so the result survives
    // an SVG-only sanitiser in the app page.
    // Directives inside a note's diagram may not loosen any of this or bring in their own CSS.
    m.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      // A failed drawing is reported to the note, not drawn as an error picture.
      suppressErrorRendering: true,
      secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'maxEdges', 'htmlLabels', 'themeCSS', 'fontFamily', 'dompurifyConfig'],
    });
    return m;
  });
  return loading;
}

const render: DiagramRenderer = async (source, language, id) => {
  if (language !== 'mermaid') throw new Error(`Unknown diagram language "${language}".`);
  const m = await mermaid();
  // Ids in the drawing (markers, styles) carry the request's id, so several drawings can sit in
  // one page without sharing them.
  const name = `pindral-diagram-${String(id).replace(/[^A-Za-z0-9_-]/g, '')}`;
  try {
    const { svg } = await m.render(name, source);
    return svg;
  } finally {
    // A failed render leaves its scratch element behind.
    document.getElementById(name)?.remove();
    document.getElementById(`d${name}`)?.remove();
  }
};

// The library loads at once: this page exists only to draw.
startDiagramFrame(window, render, mermaid());
