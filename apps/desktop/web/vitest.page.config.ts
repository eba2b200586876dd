import { defineConfig } from 'vitest/config';

// Page tests drive a real browser against the built page; no DOM here.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/page/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
