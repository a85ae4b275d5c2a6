import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { startPage } from './start';

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const storage = localStorageOrNull();
// The desktop-links module will be handed to startPage as its loadDesktopLinks hook, so that it
// is only ever loaded inside the desktop app.
const outcome = startPage({ location: window.location, history: window.history, storage, scope: window });

if (outcome.kind !== 'reloading') {
  const target = document.getElementById('app');
  if (target) {
    target.textContent = '';
    target.classList.add('mounted');
    mount(App, { target, props: { outcome, storage } });
  }
}
