import { describe, expect, it, vi } from 'vitest';
import { hasHost, host, isMainWindow, onHostEvent, type HostBindings, type HostGlobals } from './host';

const app = {} as HostBindings;

describe('host detection', () => {
  it.each<[string, HostGlobals, boolean, boolean]>([
    ['a browser', {}, false, true],
    ['a page with an incomplete bridge', { go: { main: {} } }, false, true],
    ['the main window', { go: { main: { App: app } }, pindralWindow: 'main' }, true, true],
    ['a window before its name is known', { go: { main: { App: app } } }, true, true],
    ['a further window', { go: { main: { App: app } }, pindralWindow: 'page-2' }, true, false],
  ])('in %s', (_name, scope, withHost, mainWindow) => {
    expect(hasHost(scope)).toBe(withHost);
    expect(isMainWindow(scope)).toBe(mainWindow);
  });

  it('gives the bindings only when the host is there', () => {
    expect(host({ go: { main: { App: app } } })).toBe(app);
    expect(() => host({})).toThrow('not available');
  });
});

describe('onHostEvent', () => {
  it('subscribes through the bridge and hands back its unsubscribe', () => {
    const stop = vi.fn();
    const eventsOn = vi.fn(() => stop);
    const handler = vi.fn();
    const unsubscribe = onHostEvent('pindral-open', handler, { go: { main: { App: app } }, runtime: { EventsOn: eventsOn } });
    expect(eventsOn).toHaveBeenCalledWith('pindral-open', handler);
    unsubscribe();
    expect(stop).toHaveBeenCalledOnce();
  });

  it('does nothing without a host, even when a runtime object exists', () => {
    const eventsOn = vi.fn(() => () => {});
    const unsubscribe = onHostEvent('meeting-mic', () => {}, { runtime: { EventsOn: eventsOn } });
    expect(eventsOn).not.toHaveBeenCalled();
    expect(unsubscribe).not.toThrow();
  });
});
