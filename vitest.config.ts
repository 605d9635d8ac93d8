import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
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
