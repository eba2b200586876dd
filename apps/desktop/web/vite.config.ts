import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

const fontLicence = fileURLToPath(new URL('./node_modules/@fontsource/bricolage-grotesque/LICENSE', import.meta.url));

// The display font's licence travels with the font files.
function shipFontLicence(): Plugin {
  return {
    name: 'ship-font-licence',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'assets/bricolage-grotesque-LICENSE.txt',
        source: readFileSync(fontLicence),
      });
    },
  };
}

export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every asset stays a file so the shell serves it by path; no data: URLs.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
  server: { host: '127.0.0.1' },
  preview: { host: '127.0.0.1' },
  plugins: [shipFontLicence()],
});
