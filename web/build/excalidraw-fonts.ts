// The drawing editor's fonts are part of the carried tree: the build copies them from the package
// to "excalidraw/fonts/" and the dev server answers them from the package, so the editor finds
// every font on the page's own origin and never asks a font server on the network.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, relative, sep } from 'node:path';
import type { Plugin } from 'vite';

/** Where the fonts live in the carried tree; the editor's asset path points at its parent. */
export const fontsFolder = 'excalidraw/fonts';

export function excalidrawFontsDir(): string {
  const require = createRequire(import.meta.url);
  const entry = require.resolve('@excalidraw/excalidraw');
  return join(dirname(entry), 'fonts');
}

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

export function excalidrawFontsPlugin(dir: string = excalidrawFontsDir()): Plugin {
  return {
    name: 'pindral-excalidraw-fonts',
    configureServer(server) {
      server.middlewares.use(`/${fontsFolder}/`, (req, res, next) => {
        const wanted = decodeURIComponent((req.url ?? '').split('?')[0]).replace(/^\/+/, '');
        const path = join(dir, wanted);
        if (wanted.includes('..') || !path.startsWith(dir + sep) || !path.endsWith('.woff2')) return next();
        try {
          const bytes = readFileSync(path);
          res.setHeader('Content-Type', 'font/woff2');
          res.end(bytes);
        } catch {
          next();
        }
      });
    },
    generateBundle() {
      for (const file of listFiles(dir)) {
        if (!file.endsWith('.woff2')) continue;
        const name = relative(dir, file).split(sep).join('/');
        this.emitFile({ type: 'asset', fileName: `${fontsFolder}/${name}`, source: readFileSync(file) });
      }
    },
  };
}
