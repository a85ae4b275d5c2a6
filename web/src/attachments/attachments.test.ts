import { describe, expect, it, vi } from 'vitest';
import { documentToMarkdown, markdownToDocument } from '../editor/markdown';
import { referencedFiles } from '../export/collect';
import type { ServiceClient, RequestSession } from '../net/request';
import { attachmentForbidden, attachmentMismatch, attachmentProblem, attachmentTooLarge, maxAttachmentBytes, noteFiles } from './files';
import { attachmentContent, attachmentId, viewerKind } from './reference';

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
const PDF = new TextEncoder().encode('%PDF-1.7\n%âãÏÓ\n');

describe('attachmentProblem', () => {
  it.each([
    ['a PNG', 'photo.png', 'image/png', 100, PNG, null],
    ['a PDF', 'plan.pdf', 'application/pdf', 100, PDF, null],
    ['a spreadsheet', 'costs.xlsx', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 100, new Uint8Array([0x50, 0x4b, 3, 4]), null],
    ['a PDF under a generic type', 'scan', 'application/octet-stream', 100, PDF, null],
    ['exactly 5 MiB', 'a.bin', 'application/octet-stream', maxAttachmentBytes, new Uint8Array(4), null],
    ['one byte over 5 MiB', 'a.bin', 'application/octet-stream', maxAttachmentBytes + 1, new Uint8Array(4), attachmentTooLarge],
    ['a PDF named .png', 'report.png', 'image/png', 100, PDF, attachmentMismatch],
    ['a PDF named .png with no type', 'report.png', 'application/octet-stream', 100, PDF, attachmentMismatch],
    ['a PNG declared as a PDF', 'x', 'application/pdf', 100, PNG, attachmentMismatch],
    ['a web page', 'page.html', 'text/html', 10, new Uint8Array(4), attachmentForbidden],
    ['an SVG', 'logo.svg', 'image/svg+xml', 10, new Uint8Array(4), attachmentForbidden],
    ['a script named harmlessly', 'run.js', 'text/plain', 10, new Uint8Array(4), attachmentForbidden],
  ])('%s', (_what, name, type, size, head, problem) => {
    expect(attachmentProblem(name, type, size, head)).toBe(problem);
  });
});

describe('an attachment in a note', () => {
  it('is written as an image embed or a link that survives the round trip and that exports rewrite', () => {
    const image = attachmentContent({ id: 'aaaa-1', name: 'beach [1].png', type: 'image/png' });
    const pdf = attachmentContent({ id: 'bbbb-2', name: 'plan.pdf', type: 'application/pdf' });
    const doc = { type: 'doc', content: [image, { type: 'paragraph', content: [pdf] }] };
    const text = documentToMarkdown(doc);
    expect(text).toBe('![beach [1].png](pindral-file:aaaa-1)\n\n[plan.pdf](pindral-file:bbbb-2)\n');
    expect(documentToMarkdown(markdownToDocument(text))).toBe(text);
    const set = { exported: new Map([['n', { entry: { path: 'Trip.md', contents: text } }]]) };
    expect(referencedFiles(set as unknown as Parameters<typeof referencedFiles>[0])).toEqual(['aaaa-1', 'bbbb-2']);
  });

  it.each([
    ['pindral-file:AbC_9', 'abc_9'],
    [' pindral-file:abc ', 'abc'],
    ['pindral-file:../x', null],
    ['pindral-file:', null],
    ['https://example.com/pindral-file:abc', null],
    [null, null],
  ])('names a file by %s', (url, id) => {
    expect(attachmentId(url)).toBe(id);
  });

  it.each([
    ['image/png', 'image'],
    ['image/svg+xml', 'file'],
    ['application/pdf', 'pdf'],
    ['text/csv; charset=utf-8', 'spreadsheet'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'spreadsheet'],
    ['application/zip', 'file'],
  ])('opens %s as %s', (type, kind) => {
    expect(viewerKind(type)).toBe(kind);
  });
});

describe('noteFiles().upload', () => {
  function setup() {
    const request = vi.fn(async (_path: string, _method?: string, body?: unknown) => ({ id: 'f1', ...(body as object) }));
    const files = noteFiles({ request } as unknown as ServiceClient, {} as RequestSession, 'us-west-2:u1', 'n1');
    return { request, files };
  }
  const file = (name: string, type: string, bytes: Uint8Array) => new File([bytes as Uint8Array<ArrayBuffer>], name, { type });

  it('sends a checked file as JSON to the workspace, naming its note', async () => {
    const { request, files } = setup();
    await files.upload(file('photo.png', 'image/png', PNG));
    expect(request).toHaveBeenCalledWith('/workspaces/us-west-2%3Au1/files', 'POST', {
      name: 'photo.png', type: 'image/png', content_base64: btoa(String.fromCharCode(...PNG)), note_id: 'n1',
    });
  });

  it('refuses oversized, forbidden and mislabelled files before anything is sent', async () => {
    const { request, files } = setup();
    const huge = { name: 'big.bin', type: '', size: maxAttachmentBytes + 1, arrayBuffer: () => Promise.reject(new Error('read')) } as unknown as File;
    await expect(files.upload(huge)).rejects.toThrow(attachmentTooLarge);
    await expect(files.upload(file('report.png', '', PDF))).rejects.toThrow(attachmentMismatch);
    await expect(files.upload(file('x.html', 'text/html', PNG))).rejects.toThrow(attachmentForbidden);
    await expect(files.info('../../account')).rejects.toThrow();
    expect(request).not.toHaveBeenCalled();
  });
});
