import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { onNavigate } from './navigation';
import { rememberScreen, startPage } from './start';

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const storage = localStorageOrNull();
// The desktop-links module is loaded only inside the desktop app (startPage calls the hook only
// when the host is there), so in a browser it is never fetched.
const outcome = startPage(
  { location: window.location, history: window.history, storage, scope: window },
  { loadDesktopLinks: () => import('./desktop/links').then((links) => links.startOnPage()) },
);
// The main window reopens the screen it showed last.
if (outcome.kind === 'desktop' && outcome.mainWindow) onNavigate((path) => rememberScreen(storage, path));

if (outcome.kind !== 'reloading') {
  const target = document.getElementById('app');
  if (target) {
    target.textContent = '';
    target.classList.add('mounted');
    mount(App, { target, props: { outcome, storage } });
  }
}
