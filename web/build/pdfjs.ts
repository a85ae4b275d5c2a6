// Carries the PDF viewer's data (character maps, standard fonts, image decoders, colour
// profiles) in the build under "vendor/pdfjs/<version>/", so PDFs are drawn from the local origin
// and nothing is fetched from the network.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';

const folders = ['cmaps', 'standard_fonts', 'wasm', 'iccs'];

export function pdfjsDataPlugin(packageRoot: string): Plugin {
  const version = (JSON.parse(readFileSync(join(packageRoot, 'package.json'), 'utf8')) as { version: string }).version;
  return {
    name: 'pindral-pdfjs-data',
    apply: 'build',
    generateBundle() {
      for (const folder of folders) {
        for (const name of readdirSync(join(packageRoot, folder))) {
          this.emitFile({
            type: 'asset',
            fileName: `vendor/pdfjs/${version}/${folder}/${name}`,
            source: readFileSync(join(packageRoot, folder, name)),
          });
        }
      }
    },
  };
}
