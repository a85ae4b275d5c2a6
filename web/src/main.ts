import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { startDesktop } from './desktop';
import { hasHost, isMainWindow } from './host/host';
import { startLanguage } from './i18n';
import { isLocalOrigin, startPage } from './start';

// The speed figures time the page's start in steps, from here (every module above loaded and run)
// to the list's first paint.
performance.mark('pindral-start-modules');

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function show(props: Record<string, unknown>) {
  const target = document.getElementById('app');
  if (!target) return;
  target.textContent = '';
  target.classList.add('mounted');
  performance.mark('pindral-start-mount');
  mount(App, { target, props: { storage, ...props } });
  performance.mark('pindral-start-mounted');
}

// The bridge is a module script of its own ahead of this one, but WebKit does not always run it
// first: on the local origin the page waits a moment for the bridge before deciding it is absent.
async function bridgeArrived(): Promise<boolean> {
  for (let waited = 0; !hasHost(window) && isLocalOrigin(location) && waited < 3000; waited += 25) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  // The window's name follows one host call later; until it is known the page would count as
  // the main window.
  for (let waited = 0; hasHost(window) && window.pindralWindow === undefined && waited < 3000; waited += 25) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return hasHost(window);
}

const storage = localStorageOrNull();

// The interface language's table is in place before anything is shown, so no screen flashes in
// English first.
await startLanguage(storage, navigator.languages?.length ? navigator.languages : [navigator.language]);
performance.mark('pindral-start-language');

// A public page needs no account and no desktop app: it opens on its own in any browser.
const publicId = /^\/public\/([^/]+)$/.exec(window.location.pathname)?.[1];

if (publicId !== undefined) {
  const { mountPublicPage } = await import('./public/mount');
  mountPublicPage(document.getElementById('app'), decodeURIComponent(publicId));
} else if (await bridgeArrived()) {
  performance.mark('pindral-start-bridge');
  // Inside the desktop app nothing stored is read before the encrypted storage is unlocked.
  void startDesktop(window).then(
    (start) => {
      show({ start, mainWindow: isMainWindow(window) });
      // Deep links and links leaving the app: loaded only inside the desktop app.
      import('./desktop/links')
        .then((links) => links.startOnPage())
        .catch((error: unknown) => console.error('Desktop links could not start:', error));
    },
    (error: unknown) => show({ start: { kind: 'failed', message: error instanceof Error ? error.message : String(error) } }),
  );
} else {
  const outcome = startPage({ location: window.location, history: window.history, storage, scope: window });
  if (outcome.kind !== 'reloading') show({ outcome });
}
