import { mount } from 'svelte';
import PublicPage from './PublicPage.svelte';

export function mountPublicPage(target: HTMLElement | null, id: string): void {
  if (!target) return;
  target.textContent = '';
  target.classList.add('mounted');
  mount(PublicPage, { target, props: { id } });
}
