// The diagram frame: the app page loads /diagram in a hidden, sandboxed frame and exchanges
// window messages with it. Messages are taken from and sent to this page's own origin only.

export const maxDiagramSource = 20_000;
export const diagramsUnavailable = 'Diagrams are not available yet.';
export const diagramTooLarge = 'This diagram is longer than 20,000 characters and cannot be drawn.';

export interface DiagramRequest {
  type: 'pindral-diagram';
  id: string | number;
  source: string;
  language: string;
}

export interface DiagramResult {
  type: 'pindral-diagram-result';
  id: string | number;
  svg?: string;
  error?: string;
}

function isDiagramRequest(data: unknown): data is DiagramRequest {
  if (typeof data !== 'object' || data === null) return false;
  const message = data as Record<string, unknown>;
  return (
    message.type === 'pindral-diagram' &&
    (typeof message.id === 'string' || typeof message.id === 'number') &&
    typeof message.source === 'string' &&
    typeof message.language === 'string'
  );
}

/** Draws one diagram as SVG text; throws with a message the user can read when it cannot. */
export type DiagramRenderer = (source: string, language: string, id: string | number) => Promise<string>;

const noRenderer: DiagramRenderer = async () => {
  throw new Error(diagramsUnavailable);
};

// The answer to one message, or undefined for messages that are not drawing requests.
export async function answerDiagramMessage(data: unknown, render: DiagramRenderer = noRenderer): Promise<DiagramResult | undefined> {
  if (!isDiagramRequest(data)) return undefined;
  if (data.source.length > maxDiagramSource) {
    return { type: 'pindral-diagram-result', id: data.id, error: diagramTooLarge };
  }
  try {
    return { type: 'pindral-diagram-result', id: data.id, svg: await render(data.source, data.language, data.id) };
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : String(error);
    return { type: 'pindral-diagram-result', id: data.id, error: message };
  }
}

export interface FrameWindow {
  location: { origin: string };
  parent: { postMessage(message: unknown, targetOrigin: string): void };
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  removeEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
}

/**
 * Starts answering requests and tells the parent the frame is ready once `loaded` settles (the
 * drawing library, so the parent's load limit covers it); returns a stop function.
 */
export function startDiagramFrame(frame: FrameWindow, render?: DiagramRenderer, loaded: Promise<unknown> = Promise.resolve()): () => void {
  const origin = frame.location.origin;
  const listener = (event: MessageEvent) => {
    if (event.origin !== origin) return;
    void answerDiagramMessage(event.data, render).then((answer) => {
      if (answer) frame.parent.postMessage(answer, origin);
    });
  };
  frame.addEventListener('message', listener);
  const announce = () => frame.parent.postMessage({ type: 'pindral-diagram-ready' }, origin);
  void loaded.then(announce, announce);
  return () => frame.removeEventListener('message', listener);
}
