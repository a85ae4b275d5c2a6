import { afterEach, describe, expect, it } from 'vitest';
import { drawingPreview, embeddedDrawingId, forgetPreview, usePreviewLoader } from './previews';

afterEach(() => usePreviewLoader(null));

describe('drawing embeds', () => {
  it.each([
    ['pindral-drawing:0f8c2a4e-1b7d-4c1e-9a43-3f2b8d9e7a10', '0f8c2a4e-1b7d-4c1e-9a43-3f2b8d9e7a10'],
    ['PINDRAL-DRAWING:abc_D-1', 'abc_D-1'],
    ['pindral-drawing:', null],
    ['pindral-drawing:a/../b', null],
    ['pindral-drawing:a b', null],
    ['https://example.com/pindral-drawing:a', null],
    [undefined, null],
  ])('%j names the drawing %j', (src, id) => {
    expect(embeddedDrawingId(src)).toBe(id);
  });

  it('reads each preview once, reads again after a save or a failure, and shows nothing without a loader', async () => {
    expect(await drawingPreview('a')).toBeNull();
    const reads: string[] = [];
    let fail = true;
    usePreviewLoader(async (id) => {
      reads.push(id);
      if (fail) throw new Error('offline');
      return `data:image/png;base64,${id}${reads.length}`;
    });
    expect(await drawingPreview('a')).toBeNull();
    fail = false;
    expect(await drawingPreview('a')).toBe('data:image/png;base64,a2');
    expect(await drawingPreview('a')).toBe('data:image/png;base64,a2');
    forgetPreview('a');
    expect(await drawingPreview('a')).toBe('data:image/png;base64,a3');
    expect(reads).toEqual(['a', 'a', 'a']);
  });
});
