import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { blockOfMode, readServiceOrigins } from './serviceOrigins.ts';
import { reportFonts } from './reportAssets.ts';

const here = import.meta.dirname;

// The main page's title is the product's full name from the Turkish catalog, so the
// page and the translations cannot disagree.
function titleFromCatalog(): Plugin {
  const catalog = JSON.parse(readFileSync(resolve(here, '../../packages/i18n/locales/tr/common.json'), 'utf8'));
  const name: unknown = catalog?.identity?.appName;
  if (typeof name !== 'string') throw new Error('identity.appName missing from the Turkish catalog');
  const escaped = name.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  return {
    name: 'velto-title-from-catalog',
    transformIndexHtml: {
      order: 'pre',
      handler: (html, context) =>
        context.filename.endsWith('index.html') ? html.replace(/<title>[^<]*<\/title>/, `<title>${escaped}</title>`) : html,
    },
  };
}

// The start-up page's inline style is admitted by a nonce the shell writes into its
// tag when serving the page; keep the text exactly as written rather than minified.
const STARTUP_INLINE_STYLE = 'html,body{margin:0;background:transparent;overflow:hidden}';
function keepStartupStyle(): Plugin {
  return {
    name: 'velto-keep-startup-style',
    transformIndexHtml: {
      order: 'post',
      handler: (html, context) =>
        context.filename.endsWith('startup.html') ? html.replace(/<style>[^<]*<\/style>/, `<style>${STARTUP_INLINE_STYLE}</style>`) : html,
    },
  };
}

// Two passes: the start-up page is built on its own ("--mode startup") so that it
// shares no chunk with the main bundle and loads nothing but its own small script.
// Asset names keep a readable stem ahead of the content hash; the native asset table
// is built from this folder.
//
// "--mode pages" builds the page tests' front end into dist-pages: both pages and the
// lab page, whose script puts modules under test on `window.lab`, with the service
// origins of the "pages" block (the stand-in control server's loopback ports). The
// release folder never holds the lab page nor those origins.
//
// VELTO_FILE_BENCHMARK=1 builds in the file-transfer benchmark of a live session: the
// peer transport then loads it on demand as a chunk of its own. Without it (the default,
// and every release build) the constant below is false, the bundler drops the import
// and nothing of the benchmark, its texts or its channel ends up in the folder.
const FILE_BENCHMARK = process.env.VELTO_FILE_BENCHMARK === '1';

export default defineConfig(({ mode }) => {
  const startup = mode === 'startup';
  const pages = mode === 'pages';
  const origins = readServiceOrigins(blockOfMode(mode));
  const input: Record<string, string> = pages
    ? { main: resolve(here, 'index.html'), startup: resolve(here, 'startup.html'), lab: resolve(here, 'lab.html') }
    : startup
      ? { startup: resolve(here, 'startup.html') }
      : { main: resolve(here, 'index.html') };
  return {
    root: here,
    base: '/',
    plugins: [react(), titleFromCatalog(), keepStartupStyle(), reportFonts()],
    define: { __VELTO_SERVICE_ORIGINS__: JSON.stringify(origins), __VELTO_FILE_BENCHMARK__: JSON.stringify(FILE_BENCHMARK) },
    build: {
      outDir: resolve(here, pages ? (FILE_BENCHMARK ? 'dist-benchmark' : 'dist-pages') : 'dist'),
      emptyOutDir: !startup,
      sourcemap: true,
      // Everything is served from the executable: inlining would only defeat the
      // content-security policy and the per-file compression.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      rollupOptions: {
        input,
        output: {
          entryFileNames: 'assets/[name]-[hash].js',
          chunkFileNames: 'assets/[name]-[hash].js',
          assetFileNames: 'assets/[name]-[hash][extname]',
        },
      },
    },
    server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  };
});
