import { describe, expect, it } from 'vitest';
import { maxSceneCharacters, readScene, sceneMessages, sceneText } from './scene';

describe('reading a scene', () => {
  it.each([
    ['text that is not JSON', '{"elements": ['],
    ['a list', '[]'],
    ['an object without elements', { type: 'excalidraw' }],
    ['elements that are not a list', { elements: {} }],
    ['null', null],
  ])('refuses %s', (_label, value) => {
    expect(() => readScene(value)).toThrow(sceneMessages.unreadable);
  });

  it('keeps elements, app state and files, from text or an object', () => {
    const stored = { type: 'excalidraw', version: 2, source: 'x', elements: [{ id: 'a' }], appState: { viewBackgroundColor: '#fff' }, files: { f: {} } };
    expect(readScene(JSON.stringify(stored))).toEqual(stored);
    expect(readScene({ elements: [] })).toEqual({ type: 'excalidraw', version: 2, elements: [], appState: {}, files: {} });
  });
});

describe('the size a scene may have', () => {
  it('accepts a scene up to the service limit and refuses one character more', () => {
    const shell = JSON.stringify({ type: 'excalidraw', version: 2, elements: [''], appState: {}, files: {} }).length;
    const at = (length: number) => ({ type: 'excalidraw' as const, version: 2, elements: ['x'.repeat(length)] as never[], appState: {}, files: {} });
    expect(sceneText(at(maxSceneCharacters - shell)).length).toBe(maxSceneCharacters);
    expect(() => sceneText(at(maxSceneCharacters - shell + 1))).toThrow(sceneMessages.tooLarge);
  });
});
