// In-page navigation: moving between app screens without loading the page again, so that the
// views keep their state (and their unsaved edits). The shell follows the current path through
// onNavigate.

export interface NavigationScope {
  location: Pick<Location, 'pathname' | 'hash'>;
  history: Pick<History, 'pushState'>;
  addEventListener: (type: 'popstate', listener: () => void) => void;
  removeEventListener: (type: 'popstate', listener: () => void) => void;
}

type Listener = (path: string) => void;
const listeners = new Set<Listener>();

function browserScope(): NavigationScope {
  return window;
}

/** The current app address: path and fragment. */
export function currentPath(scope: Pick<NavigationScope, 'location'> = browserScope()): string {
  return scope.location.pathname + scope.location.hash;
}

/** Shows the screen of an app address (a path, optionally with a fragment) in this window. */
export function navigate(path: string, scope: NavigationScope = browserScope()): void {
  if (path === currentPath(scope)) return;
  scope.history.pushState(null, '', path);
  for (const listener of [...listeners]) listener(path);
}

/**
 * Calls `listener` with the new address after every navigation, in-page or through the
 * browser's back and forward. Returns the function that ends the subscription.
 */
export function onNavigate(listener: Listener, scope: NavigationScope = browserScope()): () => void {
  const onPop = () => listener(currentPath(scope));
  listeners.add(listener);
  scope.addEventListener('popstate', onPop);
  return () => {
    listeners.delete(listener);
    scope.removeEventListener('popstate', onPop);
  };
}
