import { describe, expect, test, vi } from 'vitest';
import { exportContent, exportFileName, exportNote } from './export';

describe('Export .md', () => {
  test.each([
    ['Q1: plan/notes', 'Q1_ plan_notes.md'],
    ['a\\b*c?d"e<f>g|h', 'a_b_c_d_e_f_g_h.md'],
    ['', 'Untitled.md'],
    ['   ', '   .md'],
    ['Café ☕', 'Café ☕.md'],
  ])('title %j is offered as %j', (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });

  test('embedded Drive files become a placeholder; other images and links stay', () => {
    const body = [
      '![Budget](pindral-drive:AbC_1-2)',
      '![x](PINDRAL-DRIVE:id9 "Quarterly")',
      '![photo](https://example.com/p.png)',
      '[doc](pindral-drive:abc)',
      'inline ![a](pindral-drive:z (t)) end',
      '![bad](pindral-drive:has space)',
    ].join('\n');
    expect(exportContent(body)).toBe(
      ['[Google Drive file]', '[Google Drive file]', '![photo](https://example.com/p.png)', '[doc](pindral-drive:abc)', 'inline [Google Drive file] end', '![bad](pindral-drive:has space)'].join('\n'),
    );
  });

  test('with the host the text goes to SaveMarkdown unchanged otherwise; without it, a download', async () => {
    const saveMarkdown = vi.fn(async () => {});
    const download = vi.fn();
    await exportNote('Plan', '# Plan\r\nline', { saveMarkdown, download });
    expect(saveMarkdown).toHaveBeenCalledWith('Plan.md', '# Plan\r\nline');
    expect(download).not.toHaveBeenCalled();
    await exportNote('', 'x', { download });
    expect(download).toHaveBeenCalledWith('Untitled.md', 'text/markdown;charset=utf-8', 'x');
  });

  test('a failing save reaches the caller with the host text', async () => {
    await expect(exportNote('a', 'b', { saveMarkdown: async () => Promise.reject(new Error('No space left on device')), download: () => {} })).rejects.toThrow(
      'No space left on device',
    );
  });
});
