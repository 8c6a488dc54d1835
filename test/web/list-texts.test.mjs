import test from 'node:test';
import assert from 'node:assert/strict';
import { RETRYABLE_ERR, promptBody } from '../../web/app/composer.js';
import { slashFilter, cmdInputHint, slashFootText } from '../../web/app/slash.js';
import { permTitle } from '../../web/app/permissions.js';
import { docTitle } from '../../web/app/attention.js';

test('errors that count as a broken connection', () => {
  const cases = [
    ['sin conexión con el daemon', true],
    ['Sin conexion', true],
    ['timeout esperando sessions.prompt (pc1)', true],
    ['connection reset', true],
    ['el proceso del nodo está dead', true],
    ['socket closed', true],
    ['AbortError', true],
    ['HTTP 502', true],
    ['HTTP 503', true],
    ['HTTP 500', false],
    ['fallo simulado', false],
    ['permiso denegado', false],
  ];
  for (const [msg, want] of cases) assert.equal(RETRYABLE_ERR.test(msg), want, msg);
});

test('prompt bodies: text alone, or images then the text', () => {
  assert.deepEqual(promptBody('hola', []), { text: 'hola' });
  const imgs = [
    { mime: 'image/png', data: 'AAA' },
    { mime: 'image/jpeg', data: 'BBB' },
  ];
  assert.deepEqual(promptBody('', imgs), {
    text: '',
    blocks: [
      { type: 'image', data: 'AAA', mimeType: 'image/png' },
      { type: 'image', data: 'BBB', mimeType: 'image/jpeg' },
      { type: 'text', text: '' },
    ],
  });
});

test('slash filter, argument hints and the footer', () => {
  const filters = [
    ['/', ''],
    ['/Re', 're'],
    ['/review ', null],
    ['/review src', null],
    ['hola /re', null],
    [' /re', null],
    ['', null],
    ['/a/b', 'a/b'],
  ];
  for (const [text, want] of filters) assert.equal(slashFilter(text), want, JSON.stringify(text));
  const hints = [
    [{ name: 'a', input: 'archivo' }, 'archivo'],
    [{ name: 'a', input: { hint: 'h', description: 'd' } }, 'h'],
    [{ name: 'a', input: { description: 'd' } }, 'd'],
    [{ name: 'a', input: {}, hint: 'ch' }, 'ch'],
    [{ name: 'a', inputHint: 'ih' }, 'ih'],
    [{ name: 'a', input: null }, null],
    [{ name: 'a' }, null],
  ];
  for (const [cmd, want] of hints) assert.equal(cmdInputHint(cmd), want, JSON.stringify(cmd));
  assert.equal(
    slashFootText({ name: 'r', description: 'Revisa', input: { hint: 'archivo' } }),
    'Revisa — args: archivo',
  );
  assert.equal(slashFootText({ name: 'r', input: { hint: 'archivo' } }), 'args: archivo');
  assert.equal(slashFootText({ name: 'r', description: 'Revisa' }), 'Revisa');
  assert.equal(slashFootText(undefined), '');
});

test('banner and document titles', () => {
  assert.equal(permTitle({ toolCall: { title: 'Ejecutar ls' } }, 1), '⚠ Ejecutar ls?');
  assert.equal(permTitle({ toolCall: { title: 'Ejecutar ls' } }, 3), '⚠ Ejecutar ls?  · +2 más');
  assert.equal(permTitle({}, 2), '⚠ permitir acción?  · +1 más');
  assert.equal(docTitle(0, true), 'quorvane');
  assert.equal(docTitle(150, true), '(150) quorvane');
  assert.equal(docTitle(3, false), '(3) [offline] quorvane');
  assert.equal(docTitle(0, false), '[offline] quorvane');
});
