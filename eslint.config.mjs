// Lint rules for every JavaScript file: the recommended set, with the environment of each part.
// Formatting is left to prettier.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['dist/**', 'build/**', 'build-*/**', 'node_modules/**', 'test-results/**'] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: 'commonjs', globals: { ...globals.node } },
    rules: {
      // Parameters before a used one and caught errors are part of a signature, not leftovers.
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }],
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
  { files: ['**/*.mjs'], languageOptions: { sourceType: 'module' } },
  // The page: modules bundled for the browser, and the notification script run as a plain script.
  {
    files: ['web/app/**/*.js', 'web/transport/**/*.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.browser } },
  },
  { files: ['web/preload.js'], languageOptions: { sourceType: 'script', globals: { ...globals.browser } } },
  // End-to-end tests and page benchmarks hand functions to the browser, where the page's globals exist.
  {
    files: ['test/e2e/**/*.js', 'scripts/bench/**/*.mjs'],
    languageOptions: { globals: { ...globals.browser, QVN: 'readonly', QVN_UI: 'readonly', QVN_CHAT: 'readonly' } },
  },
];
