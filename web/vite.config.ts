import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

declare const process: { env: Record<string, string | undefined> };

// The service's portal, the only address the page may show in a frame. A build setting
// (QUILLFEN_PORTAL_ORIGIN, passed by CMake); it goes into index.html's content-security policy.
const DEFAULT_PORTAL_ORIGIN = 'https://www.kelpwise.cn';

function portalOrigin(): string {
  const value = process.env.QUILLFEN_PORTAL_ORIGIN || DEFAULT_PORTAL_ORIGIN;
  if (!/^https:\/\/[A-Za-z0-9.-]+(:[0-9]{1,5})?$/.test(value)) {
    throw new Error(`QUILLFEN_PORTAL_ORIGIN must be an https origin such as ${DEFAULT_PORTAL_ORIGIN}, not "${value}"`);
  }
  return value;
}

// The marker page of the public web map the location page links to (QUILLFEN_MAP_MARKER_URL, passed by CMake).
const DEFAULT_MAP_MARKER_URL = 'https://uri.amap.com/marker';

function mapMarkerUrl(): string {
  const value = process.env.QUILLFEN_MAP_MARKER_URL || DEFAULT_MAP_MARKER_URL;
  if (!/^https:\/\/[A-Za-z0-9.-]+(:[0-9]{1,5})?(\/[A-Za-z0-9._~\/-]*)?$/.test(value)) {
    throw new Error(`QUILLFEN_MAP_MARKER_URL must be an https address such as ${DEFAULT_MAP_MARKER_URL}, not "${value}"`);
  }
  return value;
}

function portalInPolicy(): Plugin {
  return {
    name: 'quillfen-portal-origin',
    transformIndexHtml: (html) => html.replaceAll('%PORTAL_ORIGIN%', portalOrigin()),
  };
}

export default defineConfig({
  plugins: [portalInPolicy()],
  // The pages read the portal's address (legal texts, pairing link, credit page) and the map's marker page
  // from the build settings.
  define: {
    __PORTAL_ORIGIN__: JSON.stringify(portalOrigin()),
    __QUILLFEN_MAP_MARKER_URL__: JSON.stringify(mapMarkerUrl()),
  },
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // react-router marks its modules "use client", which means nothing to a page without a server.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // A test fails when a wait of its own gives up (60 s, src/testing/waits.ts), not because a loaded machine
    // took long over several waits that each came true: its own limit is far above them.
    testTimeout: 300_000,
    hookTimeout: 120_000,
    setupFiles: ['src/testing/setup.ts'],
    // A page module's classes keep their own names in the tests, so a test can find an element by one.
    css: { modules: { classNameStrategy: 'non-scoped' } },
  },
});
