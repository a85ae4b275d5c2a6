// Encodes drawing previews as PNG data URLs away from the page's thread. The page draws the
// drawing on its own canvas and hands over the pixels as an ImageBitmap; the PNG compression and
// the Base64 text, the slow part for a large canvas, happen here.
/// <reference lib="webworker" />

export interface PngRequest {
  id: number;
  bitmap: ImageBitmap;
}

export type PngAnswer = { id: number; url: string } | { id: number; failed: true };

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = async (event: MessageEvent<PngRequest>) => {
  const { id, bitmap } = event.data;
  let answer: PngAnswer;
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    if (!context) throw new Error('no 2d context');
    context.drawImage(bitmap, 0, 0);
    const blob = await canvas.convertToBlob({ type: 'image/png' });
    answer = { id, url: new FileReaderSync().readAsDataURL(blob) };
  } catch {
    answer = { id, failed: true };
  } finally {
    bitmap.close();
  }
  scope.postMessage(answer);
};
