import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { startDesktop } from './desktop';
import { hasHost, isMainWindow } from './host/host';
import { startPage } from './start';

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
  mount(App, { target, props: { storage, ...props } });
}

const storage = localStorageOrNull();

if (hasHost(window)) {
  // Inside the desktop app nothing stored is read before the encrypted storage is unlocked.
  void startDesktop(window).then(
    (start) => show({ start, mainWindow: isMainWindow(window) }),
    (error: unknown) => show({ start: { kind: 'failed', message: error instanceof Error ? error.message : String(error) } }),
  );
} else {
  const outcome = startPage({ location: window.location, history: window.history, storage, scope: window });
  if (outcome.kind !== 'reloading') show({ outcome });
}
