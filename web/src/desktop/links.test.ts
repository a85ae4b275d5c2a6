import { describe, expect, it, vi } from 'vitest';
import type { HostBindings, HostGlobals } from '../host/host';
import { acceptsOpenedPath, startDesktopLinks, type DesktopLinksEnvironment, type LinkClick } from './links';

const serviceOrigin = 'https://pindral.example';

// A host with the two bindings the module uses, an event bus for "pindral-open", and a click
// target that keeps its listeners, so a test can fire clicks and events and see what happened.
function fakeDesktop(options: { window?: string; opened?: string[] } = {}) {
  const opened = [...(options.opened ?? [])];
  const app = {
    TakeOpenedPath: vi.fn(async () => opened.shift() ?? ''),
    OpenExternal: vi.fn(async (_url: string) => {}),
  };
  const handlers = new Map<string, Set<(value: unknown) => void>>();
  const EventsOn = vi.fn((name: string, handler: (value: unknown) => void) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)!.add(handler);
    return () => handlers.get(name)!.delete(handler);
  });
  const scope: HostGlobals = {
    go: { main: { App: app as unknown as HostBindings } },
    runtime: { EventsOn },
    pindralWindow: options.window,
  };
  const clickListeners = new Set<(event: LinkClick) => void>();
  const clicks: DesktopLinksEnvironment['clicks'] = {
    addEventListener: (_type, listener) => void clickListeners.add(listener),
    removeEventListener: (_type, listener) => void clickListeners.delete(listener),
  };
  const navigate = vi.fn();
  const report = vi.fn();
  const env: DesktopLinksEnvironment = { scope, clicks, serviceOrigin, navigate, report };

  // A click on an element inside a link written as `written` that resolves to `resolved`.
  function click(written: string | null, resolved: string, init: { cancelled?: boolean } = {}) {
    const link = written === null ? null : { getAttribute: () => written, href: resolved };
    const event = {
      defaultPrevented: init.cancelled ?? false,
      target: { closest: () => link } as unknown as EventTarget,
      preventDefault: vi.fn(() => {
        event.defaultPrevented = true;
      }),
    };
    for (const listener of [...clickListeners]) listener(event);
    return event;
  }
  function emit(name: string, value: unknown) {
    for (const handler of [...(handlers.get(name) ?? [])]) handler(value);
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { app, env, click, emit, settle, navigate, report, clickListeners, handlers, opened };
}

describe('link clicks', () => {
  it.each([
    ['a web page', 'https://example.org/a?b=1#c', 'https://example.org/a?b=1#c', 'external'],
    ['a plain http page', 'http://example.org/', 'http://example.org/', 'external'],
    ['a relative link that resolves to the web', '/pricing', 'https://example.org/pricing', 'external'],
    ['the service, not a public page', 'https://pindral.example/app/notes/n1', 'https://pindral.example/app/notes/n1', 'external'],
    ['a public page of the service', 'https://pindral.example/public/p%C3%A9-1#top', 'https://pindral.example/public/p%C3%A9-1#top', 'in-app'],
    ['a public path on another origin', 'https://pindral.example:8443/public/p1', 'https://pindral.example:8443/public/p1', 'external'],
    ['a nested public path', 'https://pindral.example/public/p1/x', 'https://pindral.example/public/p1/x', 'external'],
    ['a fragment link', '#section', 'https://pindral.example/public/p1#section', 'page'],
    ['an app page of the local origin', '/app/notes/n1', 'pindral-app://localhost/app/notes/n1', 'page'],
    ['a mail link', 'mailto:a@example.org', 'mailto:a@example.org', 'page'],
  ])('%s', async (_name, written, resolved, outcome) => {
    const d = fakeDesktop({ window: 'page-1' });
    const stop = startDesktopLinks(d.env);
    const event = d.click(written, resolved);
    await d.settle();
    expect(event.preventDefault).toHaveBeenCalledTimes(outcome === 'page' ? 0 : 1);
    expect(d.app.OpenExternal.mock.calls).toEqual(outcome === 'external' ? [[resolved]] : []);
    if (outcome === 'in-app') {
      const url = new URL(resolved);
      expect(d.navigate.mock.calls).toEqual([[url.pathname + url.hash]]);
    } else {
      expect(d.navigate).not.toHaveBeenCalled();
    }
    stop();
  });

  it('leaves a click that another handler cancelled, and clicks outside links', async () => {
    const d = fakeDesktop();
    startDesktopLinks(d.env);
    d.click('https://example.org/', 'https://example.org/', { cancelled: true });
    d.click(null, '');
    await d.settle();
    expect(d.app.OpenExternal).not.toHaveBeenCalled();
  });

  it('reports a refused external link instead of throwing', async () => {
    const d = fakeDesktop();
    d.app.OpenExternal.mockRejectedValueOnce(new Error('invalid external link'));
    startDesktopLinks(d.env);
    d.click('https://u@example.org/', 'https://u@example.org/');
    await d.settle();
    expect(d.report).toHaveBeenCalledWith(new Error('invalid external link'));
  });
});

describe('deep links', () => {
  it('takes the opened path at start and on every pindral-open in the main window', async () => {
    const d = fakeDesktop({ window: 'main', opened: ['/app/workspaces/w1/notes/n1'] });
    startDesktopLinks(d.env);
    await d.settle();
    expect(d.navigate.mock.calls).toEqual([['/app/workspaces/w1/notes/n1']]);

    d.opened.push('/public/0f8fad5b-d9cb-469f-a165-70867728950e');
    d.emit('pindral-open', 'ignored: the path comes from TakeOpenedPath');
    d.opened.push('/app/settings/members');
    d.emit('pindral-open', '');
    await d.settle();
    expect(d.app.TakeOpenedPath).toHaveBeenCalledTimes(3);
    expect(d.navigate.mock.calls.slice(1)).toEqual([['/public/0f8fad5b-d9cb-469f-a165-70867728950e'], ['/app/settings/members']]);
  });

  it('ignores empty answers and routes of other kinds', async () => {
    const d = fakeDesktop({ opened: ['/app/device'] });
    startDesktopLinks(d.env);
    for (const path of ['', '/app/workspaces/w1/invitations/0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b', '/admin', '/nowhere']) {
      d.opened.push(path);
      d.emit('pindral-open', path);
    }
    await d.settle();
    expect(d.app.TakeOpenedPath).toHaveBeenCalledTimes(5);
    expect(d.navigate).not.toHaveBeenCalled();
  });

  it('does not take opened paths in other windows', async () => {
    const d = fakeDesktop({ window: 'page-2', opened: ['/app/notes/n1'] });
    startDesktopLinks(d.env);
    d.emit('pindral-open', '/app/notes/n1');
    await d.settle();
    expect(d.app.TakeOpenedPath).not.toHaveBeenCalled();
    expect(d.handlers.get('pindral-open')?.size ?? 0).toBe(0);
  });

  it('ending the subscription removes both the click handler and the event subscription', async () => {
    const d = fakeDesktop({ window: 'main' });
    const stop = startDesktopLinks(d.env);
    await d.settle();
    expect(d.clickListeners.size).toBe(1);
    expect(d.handlers.get('pindral-open')?.size).toBe(1);
    stop();
    expect(d.clickListeners.size).toBe(0);
    expect(d.handlers.get('pindral-open')?.size).toBe(0);
    d.click('https://example.org/', 'https://example.org/');
    d.emit('pindral-open', '/app');
    await d.settle();
    expect(d.app.OpenExternal).not.toHaveBeenCalled();
    expect(d.app.TakeOpenedPath).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['/app', true],
    ['/app/workspaces/w1/graph', true],
    ['/app/integrations', true],
    ['/public/page-1', true],
    ['/app/oauth', false],
    ['/support', false],
    ['/app/notes/a%2Fb', false],
    ['', false],
  ])('accepts %s: %s', (path, accepted) => {
    expect(acceptsOpenedPath(path)).toBe(accepted);
  });
});
