// Pointer input for the drawing editor in tests and benchmarks.

// A press, a drag and a release of the mouse, in page pixels from the canvas's centre, sent as
// the pointer events a mouse makes (WebKit's driver moves the pointer without the pressed button,
// which the editor takes for hovering). Each step waits a frame, as the editor batches moves.
export async function drag(driver, from, to) {
  await driver.executeAsync(
    `const [from, to, done] = arguments;
     const canvas = document.querySelector('[data-testid=drawing-canvas] canvas.interactive');
     const r = canvas.getBoundingClientRect();
     const at = ([x, y]) => ({ clientX: r.x + r.width / 2 + x, clientY: r.y + r.height / 2 + y });
     const send = (type, point, buttons) => canvas.dispatchEvent(new PointerEvent(type, {
       bubbles: true, cancelable: true, composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
       button: type === 'pointermove' ? -1 : 0, buttons, ...at(point) }));
     const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
     (async () => {
       send('pointermove', from, 0);
       await frame();
       send('pointerdown', from, 1);
       await frame();
       for (const f of [0.25, 0.5, 0.75, 1]) {
         send('pointermove', [from[0] + (to[0] - from[0]) * f, from[1] + (to[1] - from[1]) * f], 1);
         await frame();
       }
       send('pointerup', to, 0);
       await frame();
       done(true);
     })();`,
    [from, to],
  );
}
