import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readServiceOrigins } from './apps/desktop/serviceOrigins.ts';
import { reportFonts } from './apps/desktop/reportAssets.ts';

// Unit tests see the release origins, as the shipped build does.
const fuzzSeconds = Number(process.env.VELTO_FUZZ_SECONDS ?? '5');

export default defineConfig({
  plugins: [react(), reportFonts()],
  define: { __VELTO_SERVICE_ORIGINS__: JSON.stringify(readServiceOrigins('release')), __VELTO_FILE_BENCHMARK__: 'false' },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: [
            'packages/*/tests/**/*.test.{ts,tsx}',
            'apps/desktop/tests/unit/**/*.test.{ts,tsx}',
            'scripts/tests/**/*.test.{ts,mjs}',
          ],
          // Room for a loaded two-core machine: a case waits on its events, never on time.
          testTimeout: 20000,
        },
      },
      {
        extends: true,
        test: {
          name: 'pages',
          environment: 'node',
          include: ['apps/desktop/tests/pages/**/*.test.ts'],
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
          // expect.poll gives up after 1 s by default; a window of a loaded two-core machine
          // can take longer to show, and a poll still ends as soon as its value comes.
          expect: { poll: { timeout: 15000 } },
        },
      },
      {
        extends: true,
        test: {
          // The real shell (velto_pages, velto) under WebKitWebDriver: scripts/test runs it
          // after CTest inside scripts/test-env --with=net,display,bus,wm,cups.
          name: 'shell',
          environment: 'node',
          include: ['apps/desktop/tests/shell/**/*.test.ts'],
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
          // expect.poll gives up after 1 s by default; a window of a loaded two-core machine
          // can take longer to show, and a poll still ends as soon as its value comes.
          expect: { poll: { timeout: 15000 } },
        },
      },
      {
        extends: true,
        test: {
          name: 'fuzz',
          environment: 'node',
          include: ['apps/desktop/tests/fuzz/**/*.test.ts'],
          testTimeout: (Number.isFinite(fuzzSeconds) && fuzzSeconds > 0 ? fuzzSeconds : 5) * 1000 + 60000,
        },
      },
      {
        extends: true,
        test: {
          name: 'bench',
          environment: 'node',
          include: ['apps/desktop/tests/bench/**/*.bench.test.ts'],
          testTimeout: 300000,
          fileParallelism: false,
          // The benchmarks' "ratio"/"figure" lines go straight to the output.
          disableConsoleIntercept: true,
        },
      },
    ],
  },
});
