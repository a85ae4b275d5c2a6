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

// The answer to one message, or undefined for messages that are not drawing requests.
export function answerDiagramMessage(data: unknown): DiagramResult | undefined {
  if (!isDiagramRequest(data)) return undefined;
  if (data.source.length > maxDiagramSource) {
    return { type: 'pindral-diagram-result', id: data.id, error: diagramTooLarge };
  }
  return { type: 'pindral-diagram-result', id: data.id, error: diagramsUnavailable };
}

export interface FrameWindow {
  location: { origin: string };
  parent: { postMessage(message: unknown, targetOrigin: string): void };
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  removeEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
}

/** Starts answering requests and tells the parent the frame is ready; returns a stop function. */
export function startDiagramFrame(frame: FrameWindow): () => void {
  const origin = frame.location.origin;
  const listener = (event: MessageEvent) => {
    if (event.origin !== origin) return;
    const answer = answerDiagramMessage(event.data);
    if (answer) frame.parent.postMessage(answer, origin);
  };
  frame.addEventListener('message', listener);
  frame.parent.postMessage({ type: 'pindral-diagram-ready' }, origin);
  return () => frame.removeEventListener('message', listener);
}
