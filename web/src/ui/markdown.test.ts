import { describe, expect, it } from 'vitest';
import { readBlocks } from './markdown';

describe('readBlocks', () => {
  it('reads headings, lists, quotes, code and paragraphs', () => {
    expect(readBlocks('# Title\n\nOne\ntwo\n\n- a\n- b\n> q\n```\n<b>x</b>\n```\nend')).toEqual([
      { kind: 'heading', level: 1, text: 'Title' },
      { kind: 'paragraph', text: 'One\ntwo' },
      { kind: 'list', items: ['a', 'b'] },
      { kind: 'quote', text: 'q' },
      { kind: 'code', text: '<b>x</b>' },
      { kind: 'paragraph', text: 'end' },
    ]);
  });
});
