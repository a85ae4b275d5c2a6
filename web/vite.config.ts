/// <reference types="vitest/config" />
import { resolve } from 'node:path';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';
import { loadDeploymentSettings } from './build/deployment.ts';
import { excalidrawFontsPlugin } from './build/excalidraw-fonts.ts';
import { appPageGuardPlugin, settingsHtmlPlugin } from './build/html.ts';
import { pdfjsDataPlugin } from './build/pdfjs.ts';

const root = import.meta.dirname;
const settings = loadDeploymentSettings(
  resolve(root, '../config'),
  process.env.PINDRAL_PROFILE || 'local',
);

// Every page of the carried tree is an entry of its own. Pages are served at deep paths such as
// /app/workspaces/x/notes/y, so asset URLs stay absolute ("/assets/...").
const pages = ['app', 'diagram', 'index', 'privacy', 'terms', 'error'];

export default defineConfig({
  base: '/',
  plugins: [
    svelte(),
    settingsHtmlPlugin(settings),
    appPageGuardPlugin(resolve(root, 'app.html')),
    pdfjsDataPlugin(resolve(root, 'node_modules/pdfjs-dist')),
    excalidrawFontsPlugin(),
  ],
  define: {
    __PINDRAL_SETTINGS__: JSON.stringify(settings),
  },
  build: {
    target: 'es2022',
    assetsDir: 'assets',
    // The drawing editor's chunks (loaded only when a drawing opens) are large by nature.
    chunkSizeWarningLimit: 2500,
    rolldownOptions: {
      input: Object.fromEntries(pages.map((page) => [page, resolve(root, `${page}.html`)])),
      // The drawing editor's React libraries start with "use client" for server rendering, which
      // means nothing in a client bundle; bundling them drops it on purpose.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'build/**/*.test.ts'],
  },
});
