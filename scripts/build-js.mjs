// Builds the JavaScript artefacts: the node agent as one runnable script and the page assets.
//   dist/qvn-node.cjs   node/main.js bundled with its dependencies (ws included), no node_modules at run time
//   dist/web/           index.html, app.js (web/app/ bundled), transport.js (web/transport/ bundled),
//                       styles.css, manifest.json, icon.svg, preload.js
// styles.css is web/styles.css followed by web/styles/*.css (components by area), in name order.
// Every file is written beside itself and renamed into place, so a test reading dist/ while
// another build runs sees either the old file or the new one, never half of one.
import { build } from 'esbuild';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  renameSync,
  chmodSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const webOut = join(dist, 'web');

mkdirSync(webOut, { recursive: true });

/** Writes `to` through a temporary file beside it: readers never see a partial file. */
function publish(to, write) {
  const tmp = `${to}.${process.pid}.tmp`;
  write(tmp);
  renameSync(tmp, to);
}

const nodeOut = join(dist, 'qvn-node.cjs');
if (existsSync(join(root, 'node/main.js'))) {
  const tmpNode = `${nodeOut}.${process.pid}.tmp`;
  await build({
    entryPoints: [join(root, 'node/main.js')],
    outfile: tmpNode,
    bundle: true,
    platform: 'node',
    target: 'node20',
    format: 'cjs',
    banner: { js: '#!/usr/bin/env node' },
    // ws tries these optional native add-ons and falls back to plain JavaScript without them.
    external: ['bufferutil', 'utf-8-validate'],
    logLevel: 'warning',
  });
  chmodSync(tmpNode, 0o755);
  renameSync(tmpNode, nodeOut);
}

// The two page scripts: the connection layer (web/transport/, sets the global QVN) and the UI.
for (const [entry, name] of [
  ['web/transport/main.js', 'transport.js'],
  ['web/app/main.js', 'app.js'],
]) {
  if (!existsSync(join(root, entry))) continue;
  const out = join(webOut, name);
  const tmp = `${out}.${process.pid}.tmp`;
  await build({
    entryPoints: [join(root, entry)],
    outfile: tmp,
    bundle: true,
    platform: 'browser',
    target: 'es2020',
    format: 'iife',
    logLevel: 'warning',
  });
  renameSync(tmp, out);
}

for (const name of ['index.html', 'manifest.json', 'icon.svg', 'preload.js']) {
  const from = join(root, 'web', name);
  if (existsSync(from)) publish(join(webOut, name), (tmp) => copyFileSync(from, tmp));
}

const styleParts = [join(root, 'web', 'styles.css')];
const styleDir = join(root, 'web', 'styles');
if (existsSync(styleDir)) {
  for (const name of readdirSync(styleDir)
    .filter((n) => n.endsWith('.css'))
    .sort())
    styleParts.push(join(styleDir, name));
}
publish(join(webOut, 'styles.css'), (tmp) =>
  writeFileSync(
    tmp,
    styleParts
      .filter((f) => existsSync(f))
      .map((f) => readFileSync(f, 'utf8'))
      .join('\n'),
  ),
);
console.log('build: dist/qvn-node.cjs and dist/web/ written');
