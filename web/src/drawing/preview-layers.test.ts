import { describe, expect, it } from 'vitest';
import { addedOnTop, drawnLayers, type Bounds, type SceneElement } from './preview-layers';

const shape = (id: string, more: Partial<SceneElement> = {}): SceneElement => ({ id, type: 'rectangle', version: 1, versionNonce: 7, ...more });
const bounds: Bounds = [0, 0, 400, 300];
const shown = [shape('a'), shape('b', { type: 'arrow' }), shape('c', { type: 'text' })];
const previous = drawnLayers(shown, bounds, 'light');

describe('the elements a kept preview still has to draw', () => {
  it('draws only what was added on top when everything shown is unchanged', () => {
    const added = [shape('d'), shape('e', { type: 'text', containerId: 'd' })];
    expect(addedOnTop(previous, [...shown, ...added], bounds, 'light')).toEqual(added);
    // Nothing new: the kept picture is the preview.
    expect(addedOnTop(previous, shown, bounds, 'light')).toEqual([]);
  });

  it.each([
    ['no preview kept yet', null, [...shown, shape('d')], bounds, 'light'],
    ['an element changed (new version)', previous, [shape('a', { version: 2 }), ...shown.slice(1), shape('d')], bounds, 'light'],
    ['an element changed in place (same version, new nonce)', previous, [shape('a', { versionNonce: 8 }), ...shown.slice(1)], bounds, 'light'],
    ['an element removed', previous, [shown[0], shown[2], shape('d')], bounds, 'light'],
    ['elements reordered', previous, [shown[1], shown[0], shown[2]], bounds, 'light'],
    ['the drawing grew past its bounds', previous, [...shown, shape('d')], [0, 0, 500, 300], 'light'],
    ['the look changed (background, dark export)', previous, [...shown, shape('d')], bounds, 'dark'],
    ['an image added', previous, [...shown, shape('d', { type: 'image' })], bounds, 'light'],
    ['a frame added', previous, [...shown, shape('d', { type: 'frame' })], bounds, 'light'],
    ['an element added inside a frame', previous, [...shown, shape('d', { frameId: 'f' })], bounds, 'light'],
    ['a label added to a shape drawn before', previous, [...shown, shape('d', { type: 'text', containerId: 'a' })], bounds, 'light'],
    ['a drawing without extent', drawnLayers(shown, [5, 5, 5, 5], 'light'), [...shown, shape('d')], [5, 5, 5, 5] as Bounds, 'light'],
  ] as const)('draws the whole picture again when %s', (_, kept, elements, now, look) => {
    expect(addedOnTop(kept, elements, now, look)).toBeNull();
  });

  it('draws the whole picture again while a drawing holds an image, even below the new shapes', () => {
    const withImage = [...shown, shape('i', { type: 'image' })];
    expect(addedOnTop(drawnLayers(withImage, bounds, 'light'), [...withImage, shape('d')], bounds, 'light')).toBeNull();
  });
});
