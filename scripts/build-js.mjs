// Builds the JavaScript artefacts: the node agent as one runnable script and the page assets.
//   dist/qvn-node.cjs   node/main.js bundled with its dependencies (ws included), no node_modules at run time
//   dist/web/           index.html, app.js (web/app/ bundled), transport.js, styles.css, manifest.json,
//                       icon.svg, preload.js
import { build } from 'esbuild';
import { copyFileSync, existsSync, mkdirSync, rmSync, chmodSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const webOut = join(dist, 'web');

rmSync(dist, { recursive: true, force: true });
mkdirSync(webOut, { recursive: true });

const nodeOut = join(dist, 'qvn-node.cjs');
if (existsSync(join(root, 'node/main.js'))) {
await build({
  entryPoints: [join(root, 'node/main.js')],
  outfile: nodeOut,
  bundle: true,
  platform: 'node',
  target: 'node20',
  format: 'cjs',
  banner: { js: '#!/usr/bin/env node' },
  // ws tries these optional native add-ons and falls back to plain JavaScript without them.
  external: ['bufferutil', 'utf-8-validate'],
  logLevel: 'warning',
});
chmodSync(nodeOut, 0o755);
}

if (existsSync(join(root, 'web/app/main.js'))) {
  await build({
    entryPoints: [join(root, 'web/app/main.js')],
    outfile: join(webOut, 'app.js'),
    bundle: true,
    platform: 'browser',
    target: 'es2020',
    format: 'iife',
    logLevel: 'warning',
  });
}

for (const name of ['index.html', 'transport.js', 'styles.css', 'manifest.json', 'icon.svg', 'preload.js']) {
  const from = join(root, 'web', name);
  if (existsSync(from)) copyFileSync(from, join(webOut, name));
}
console.log('build: dist/qvn-node.cjs and dist/web/ written');
