import { describe, expect, it } from 'vitest';
import { answerDiagramMessage, diagramsUnavailable, diagramTooLarge, maxDiagramSource, startDiagramFrame, type FrameWindow } from './frame';

const request = (source: string, id: string | number = 'd1') => ({ type: 'pindral-diagram', id, source, language: 'mermaid' });

describe('answerDiagramMessage', () => {
  it.each([
    ['a request', request('graph TD; A-->B'), diagramsUnavailable],
    ['a request at the size limit', request('x'.repeat(maxDiagramSource), 7), diagramsUnavailable],
    ['a request over the size limit', request('x'.repeat(maxDiagramSource + 1)), diagramTooLarge],
  ])('answers %s with an error result carrying its id', (_name, message, error) => {
    expect(answerDiagramMessage(message)).toEqual({ type: 'pindral-diagram-result', id: message.id, error });
  });

  it.each([
    ['another type', { ...request('a'), type: 'pindral-diagram-result' }],
    ['a missing source', { type: 'pindral-diagram', id: 'd1', language: 'mermaid' }],
    ['an object id', { ...request('a'), id: {} }],
    ['text', 'pindral-diagram'],
    ['null', null],
  ])('ignores %s', (_name, message) => {
    expect(answerDiagramMessage(message)).toBeUndefined();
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

  it('announces itself and answers only messages from its own origin, to its own origin', () => {
    const { frame, posted, deliver, listening } = fakeFrame('pindral-app://localhost');
    const stop = startDiagramFrame(frame);
    expect(posted).toEqual([[{ type: 'pindral-diagram-ready' }, 'pindral-app://localhost']]);

    deliver(request('a', 'foreign'), 'https://elsewhere.example');
    deliver(request('a', 'own'), 'pindral-app://localhost');
    expect(posted.slice(1)).toEqual([
      [{ type: 'pindral-diagram-result', id: 'own', error: diagramsUnavailable }, 'pindral-app://localhost'],
    ]);

    stop();
    expect(listening()).toBe(false);
  });
});
