import { render } from 'svelte/server';
import { afterEach, describe, expect, it } from 'vitest';
import { harness, settle, uuid, wsA } from '../testing/sync-harness';
import { installChangeQueue } from '../sync';
import { APIError } from '../net/errors';
import SyncPanel from './SyncPanel.svelte';

const text = (html: string) => html.replace(/<!--.*?-->/g, '').replace(/<[^>]+>/g, '\n').split('\n').map((s) => s.trim()).filter(Boolean);

afterEach(() => installChangeQueue(null));

describe('sync panel', () => {
  it('says everything is synced when nothing waits', async () => {
    const h = await harness();
    installChangeQueue(h.queue);
    const shown = text(render(SyncPanel).body);
    expect(shown).toEqual([
      'Sync',
      'Changes are saved on this device and sync in the background. Keep using the app while requests finish.',
      'All changes are synced.',
      'Retry sync',
      'Download pending changes',
    ]);
  });

  it('shows each entry with its status and kind, and what a blocked one offers', async () => {
    const h = await harness();
    h.service.failures = [new APIError('Folder names cannot be empty.', 400), new APIError('This note is too long.', 400)];
    await h.queue.change(wsA, 'create-folder', uuid(), { name: 'Archive' }, null);
    await h.queue.change(wsA, 'create-note', uuid(), { title: 'Plan', body: 'draft' }, null);
    await settle();
    h.state.online = false;
    await h.queue.change(wsA, 'create-note', uuid(), { title: '', body: '' }, null);
    h.queue.handleOffline();
    installChangeQueue(h.queue);
    const shown = text(render(SyncPanel).body);
    expect(shown).toEqual([
      'Sync',
      'Changes are saved on this device and sync in the background. Keep using the app while requests finish.',
      'Offline · changes will sync when you reconnect.',
      'Retry sync',
      'Download pending changes',
      'Archive',
      'Needs review · Folder',
      'Folder names cannot be empty.',
      'Review local change',
      'Keep server version',
      'Plan',
      'Needs review · Note',
      'This note is too long.',
      'Review local change',
      'Copy draft to Personal',
      'Keep server version',
      'Untitled',
      'Waiting to sync · Note',
    ]);
  });
});
