import { describe, expect, it } from 'vitest';
import { readableExcerpt } from './excerpt';

describe('readableExcerpt', () => {
  it.each([
    ['## Transcript **00:00:02 Me:** hello there', 'Transcript 00:00:02 Me: hello there'],
    ['Day one: museum ## Packing - [ ] passport - [x] tickets', 'Day one: museum Packing passport tickets'],
    ['# Welcome This is the demo note. - one - two 1. first', 'Welcome This is the demo note. one two 1. first'],
    ['See [the docs](https://example.com/a_b) and [[Trip plan|the trip]] or [[Ideas]]', 'See the docs and the trip or Ideas'],
    ['![diagram](pindral-drawing:abc) after', 'diagram after'],
    ['> quoted *words* and _more_ ~~gone~~ `code`', 'quoted words and more gone code'],
    ['```js const x = 1; ``` --- after', 'const x = 1; after'],
    ['| a | b | |---|:--:| | 1 | 2 |', 'a b 1 2'],
    ['\\*not emphasis\\* and \\# not heading', '*not emphasis* and # not heading'],
  ])('%s', (input, expected) => {
    expect(readableExcerpt(input)).toBe(expected);
  });

  it('leaves prose with the same characters alone', () => {
    for (const text of ['snake_case_name and 2*3*4', 'C# and F# are #1', 'a-b, x*y', 'Price: $5 (about)']) {
      expect(readableExcerpt(text)).toBe(text);
    }
  });
});
