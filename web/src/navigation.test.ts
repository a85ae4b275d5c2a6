import { describe, expect, it, vi } from 'vitest';
import { currentPath, navigate, onNavigate, type NavigationScope } from './navigation';

function scope(path: string) {
  const events = new EventTarget();
  const location = { pathname: path, hash: '' };
  const s: NavigationScope = {
    location,
    history: {
      pushState: vi.fn((_state: unknown, _title: string, url?: string | URL | null) => {
        const [pathname, hash = ''] = String(url).split('#');
        location.pathname = pathname;
        location.hash = hash ? '#' + hash : '';
      }),
    },
    addEventListener: (type, listener) => events.addEventListener(type, listener),
    removeEventListener: (type, listener) => events.removeEventListener(type, listener),
  };
  return { s, events, location };
}

describe('navigation', () => {
  it('pushes a new address, tells the listeners, and follows back and forward', () => {
    const { s, events, location } = scope('/app');
    const seen = vi.fn();
    const stop = onNavigate(seen, s);
    navigate('/app/notes/n1#h', s);
    navigate('/app/notes/n1#h', s);
    expect(currentPath(s)).toBe('/app/notes/n1#h');
    expect(s.history.pushState).toHaveBeenCalledOnce();
    location.pathname = '/app';
    location.hash = '';
    events.dispatchEvent(new Event('popstate'));
    expect(seen.mock.calls).toEqual([['/app/notes/n1#h'], ['/app']]);
    stop();
    navigate('/app/settings', s);
    events.dispatchEvent(new Event('popstate'));
    expect(seen).toHaveBeenCalledTimes(2);
  });
});
