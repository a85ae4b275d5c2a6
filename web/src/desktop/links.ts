// Links inside the desktop app. Loaded only when the host is present, so in a browser links
// behave as usual.
//
// - A click on a web link (http or https) is taken over: a public page of the service opens inside
//   the app, anything else goes to the default browser through OpenExternal. Fragment links and
//   clicks another handler already cancelled are left to the page.
// - In the main window, the path of a deep link (pindral:// or a universal link, checked by the
//   host) is taken with TakeOpenedPath once at start and again on every "pindral-open", and opened
//   when its route is a public page, a workspace screen or settings.
import { settings } from '../settings';
import { host, isMainWindow, onHostEvent, type HostGlobals } from '../host/host';
import { readRoute } from '../routes';
import { navigate as navigateInPage } from '../navigation';

/** The part of a click event the module reads. */
export interface LinkClick {
  readonly defaultPrevented: boolean;
  readonly target: EventTarget | null;
  preventDefault(): void;
}

/** The part of a link element the module reads; `href` is the resolved address. */
interface LinkElement {
  getAttribute(name: string): string | null;
  readonly href: unknown;
}

export interface DesktopLinksEnvironment {
  scope: HostGlobals;
  /** Where clicks are watched (the document). */
  clicks: {
    addEventListener(type: 'click', listener: (event: LinkClick) => void): void;
    removeEventListener(type: 'click', listener: (event: LinkClick) => void): void;
  };
  serviceOrigin: string;
  /** Opens an app address in this window. */
  navigate: (path: string) => void;
  /** Where failures of the host calls are reported. */
  report?: (error: unknown) => void;
}

const deepLinkKinds = new Set(['public', 'workspace', 'settings']);

function linkOf(target: EventTarget | null): LinkElement | null {
  const closest = (target as { closest?: (selector: string) => unknown } | null)?.closest;
  if (typeof closest !== 'function') return null;
  const found = closest.call(target, 'a[href], area[href]') as LinkElement | null;
  return found && typeof found.getAttribute === 'function' ? found : null;
}

function originOf(address: string): string | null {
  try {
    return new URL(address).origin;
  } catch {
    return null;
  }
}

/** The in-app path of a public page of the service ("/public/" and one segment), or null. */
export function publicPagePath(address: URL, serviceOrigin: string): string | null {
  if (address.origin !== originOf(serviceOrigin)) return null;
  return readRoute(address.pathname).kind === 'public' ? address.pathname + address.hash : null;
}

/** Whether a deep-link answer of TakeOpenedPath is opened in the app. */
export function acceptsOpenedPath(path: string): boolean {
  return path !== '' && deepLinkKinds.has(readRoute(path).kind);
}

/** Starts the module; the returned function removes the click handler and the subscription. */
export function startDesktopLinks(env: DesktopLinksEnvironment): () => void {
  const report = env.report ?? ((error: unknown) => console.error(error));
  const app = host(env.scope);

  const onClick = (event: LinkClick) => {
    if (event.defaultPrevented) return;
    const link = linkOf(event.target);
    if (!link) return;
    const written = link.getAttribute('href') ?? '';
    if (written.startsWith('#') || typeof link.href !== 'string') return;
    const resolved = link.href;
    if (!resolved.startsWith('http:') && !resolved.startsWith('https:')) return;
    event.preventDefault();
    let address: URL;
    try {
      address = new URL(resolved);
    } catch {
      return;
    }
    const inApp = publicPagePath(address, env.serviceOrigin);
    if (inApp !== null) {
      env.navigate(inApp);
      return;
    }
    app.OpenExternal(resolved).catch(report);
  };
  env.clicks.addEventListener('click', onClick);

  let stopEvents = () => {};
  if (isMainWindow(env.scope)) {
    const take = () => {
      app
        .TakeOpenedPath()
        .then((path) => {
          if (typeof path === 'string' && acceptsOpenedPath(path)) env.navigate(path);
        })
        .catch(report);
    };
    stopEvents = onHostEvent('pindral-open', take, env.scope);
    take();
  }

  return () => {
    env.clicks.removeEventListener('click', onClick);
    stopEvents();
  };
}

/** Starts the module on this page's document with the deployment's service origin. */
export function startOnPage(): () => void {
  return startDesktopLinks({
    scope: window,
    clicks: document as unknown as DesktopLinksEnvironment['clicks'],
    serviceOrigin: settings.serviceOrigin,
    navigate: (path) => navigateInPage(path),
  });
}
