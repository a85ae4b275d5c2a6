import { describe, expect, it } from 'vitest';
import { answerDiagramMessage, diagramsUnavailable, diagramTooLarge, maxDiagramSource, startDiagramFrame, type FrameWindow } from './frame';

const request = (source: string, id: string | number = 'd1') => ({ type: 'pindral-diagram', id, source, language: 'mermaid' });
const drawn = async (source: string) => `<svg>${source.length}</svg>`;

describe('answerDiagramMessage', () => {
  it.each([
    ['a request', request('graph TD; A-->B'), { svg: '<svg>15</svg>' }],
    ['a request at the size limit', request('x'.repeat(maxDiagramSource), 7), { svg: `<svg>${maxDiagramSource}</svg>` }],
    ['a request over the size limit', request('x'.repeat(maxDiagramSource + 1)), { error: diagramTooLarge }],
  ])('answers %s with a result carrying its id', async (_name, message, outcome) => {
    expect(await answerDiagramMessage(message, drawn)).toEqual({ type: 'pindral-diagram-result', id: message.id, ...outcome });
  });

  it('answers a failed drawing with its message, and without a renderer that diagrams are unavailable', async () => {
    const broken = async () => {
      throw new Error('Parse error on line 1');
    };
    expect(await answerDiagramMessage(request('graph ???'), broken)).toEqual({ type: 'pindral-diagram-result', id: 'd1', error: 'Parse error on line 1' });
    expect(await answerDiagramMessage(request('graph TD'))).toEqual({ type: 'pindral-diagram-result', id: 'd1', error: diagramsUnavailable });
  });

  it.each([
    ['another type', { ...request('a'), type: 'pindral-diagram-result' }],
    ['a missing source', { type: 'pindral-diagram', id: 'd1', language: 'mermaid' }],
    ['an object id', { ...request('a'), id: {} }],
    ['text', 'pindral-diagram'],
    ['null', null],
  ])('ignores %s', async (_name, message) => {
    expect(await answerDiagramMessage(message, drawn)).toBeUndefined();
  });
});

describe('startDiagramFrame', () => {
  function fakeFrame(origin: string) {
    const posted: Array<[unknown, string]> = [];
    let listener: ((event: MessageEvent) => void) | undefined;
    const frame: FrameWindow = {
      location: { origin },
      parent: { postMessage: (message, target) => void posted.push([message, target]) },
      addEventListener: (_type, l) => void (listener = l),
      removeEventListener: (_type, l) => void (listener = listener === l ? undefined : listener),
    };
    const deliver = (data: unknown, from: string) => listener?.({ data, origin: from } as MessageEvent);
    return { frame, posted, deliver, listening: () => listener !== undefined };
  }

  it('announces itself once its library has loaded and answers only messages from its own origin, to its own origin', async () => {
    const { frame, posted, deliver, listening } = fakeFrame('pindral-app://localhost');
    let load!: () => void;
    const stop = startDiagramFrame(frame, drawn, new Promise<void>((resolve) => (load = resolve)));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(posted).toEqual([]);
    load();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(posted).toEqual([[{ type: 'pindral-diagram-ready' }, 'pindral-app://localhost']]);

    deliver(request('a', 'foreign'), 'https://elsewhere.example');
    deliver(request('a', 'own'), 'pindral-app://localhost');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(posted.slice(1)).toEqual([
      [{ type: 'pindral-diagram-result', id: 'own', svg: '<svg>1</svg>' }, 'pindral-app://localhost'],
    ]);

    stop();
    expect(listening()).toBe(false);
  });
});
