// The end of a page script that opens a row as a mouse does: with `arguments[0]` milliseconds
// given, the button goes down on `row` that long before the script's `click()` runs; with 0, the
// click comes alone, as a bare scripted click.
export const pressThenClick = `const press = arguments[0];
  if (press > 0) {
    row.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
    setTimeout(click, press);
  } else click();`;
