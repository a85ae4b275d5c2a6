import { describe, expect, it, vi } from 'vitest';
import type { HostBindings, HostGlobals } from '../host/host';
import { isFullWindow, lastTabClosed, onNewNote, openFullWindow, openInNewWindow, printPage } from './windows';

function desktop(window: string, app: Partial<HostBindings> = {}): HostGlobals {
  return { go: { main: { App: app as HostBindings } }, pindralWindow: window };
}

describe('window commands', () => {
  it('opens the screen, or its artifact over the whole window, in a new window', async () => {
    const OpenWindow = vi.fn(async () => {});
    const scope = desktop('main', { OpenWindow });
    await openInNewWindow('/app/workspaces/w1/notes/n1#heading', scope);
    await openFullWindow('/app/workspaces/w1/notes/n1', scope);
    expect(OpenWindow.mock.calls).toEqual([['/app/workspaces/w1/notes/n1'], ['/app/workspaces/w1/notes/n1#full']]);
    await expect(openInNewWindow('/app', {})).resolves.toBeUndefined();
    expect(isFullWindow('#full')).toBe(true);
    expect(isFullWindow('#fullscreen')).toBe(false);
  });

  it('closes only a further window when its last tab closes', async () => {
    const CloseWindow = vi.fn(async () => {});
    await lastTabClosed(desktop('main', { CloseWindow }));
    await lastTabClosed({});
    expect(CloseWindow).not.toHaveBeenCalled();
    await lastTabClosed(desktop('page-3', { CloseWindow }));
    expect(CloseWindow).toHaveBeenCalledOnce();
  });

  it('prints through the host when it offers printing, else with the browser', async () => {
    const PrintPage = vi.fn(async () => {});
    const browserPrint = vi.fn();
    await printPage(desktop('page-1', { PrintPage }), browserPrint);
    expect(PrintPage).toHaveBeenCalledOnce();
    expect(browserPrint).not.toHaveBeenCalled();
    await printPage(desktop('page-1', {}), browserPrint);
    await printPage({}, browserPrint);
    expect(browserPrint).toHaveBeenCalledTimes(2);
  });

  it('runs the new-note command on pindral-new-note unless commands are disabled', () => {
    const target = new EventTarget();
    const command = vi.fn();
    let enabled = false;
    const stop = onNewNote(command, () => enabled, target);
    target.dispatchEvent(new Event('pindral-new-note'));
    expect(command).not.toHaveBeenCalled();
    enabled = true;
    target.dispatchEvent(new Event('pindral-new-note'));
    expect(command).toHaveBeenCalledOnce();
    stop();
    target.dispatchEvent(new Event('pindral-new-note'));
    expect(command).toHaveBeenCalledOnce();
  });
});
