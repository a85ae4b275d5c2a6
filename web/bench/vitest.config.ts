// Benchmarks of the web client's data layer: run with `npm run bench`, never part of `npm test`.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  root: new URL('..', import.meta.url).pathname,
  test: { include: ['bench/**/*.bench.ts'], testTimeout: 600_000, hookTimeout: 120_000 },
});
