// Benchmarks of the web client's data layer: run with `npm run bench`, never part of `npm test`.
// The Svelte compiler is needed as in the app: modules such as the interface language keep their
// state in runes.
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  root: new URL('..', import.meta.url).pathname,
  plugins: [svelte()],
  test: { include: ['bench/**/*.bench.ts'], testTimeout: 600_000, hookTimeout: 120_000 },
});
