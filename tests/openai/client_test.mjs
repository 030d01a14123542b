// The official openai client against build/tavrin serving bert-tiny: every vector
// must be the sentence-transformers route's vector of the same text.
//
//   node tests/openai/client_test.mjs      (exit 77: skipped, the client is not installed)
//
// scripts/setup.sh installs the client into tests/openai/node_modules.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.TAVRIN_SOURCE_DIR ?? path.resolve(HERE, '..', '..');
const BINARY = path.join(process.env.TAVRIN_BINARY_DIR ?? path.join(SOURCE, 'build'), 'tavrin');
const MODEL = path.join(SOURCE, 'tests', 'models', 'bert-tiny');
const MODEL_NAME = 'tavrin-test/bert-tiny';
const WINDOW = 126;  // max_position_embeddings 128 - 2

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch {
  console.log('SKIP: the openai client is not installed (run scripts/setup.sh, or npm ci --prefix tests/openai)');
  process.exit(77);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let server;
let tmp;
let base;
let client;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-openai-'));
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('TAVRIN_')));
  Object.assign(env, {
    HOME: tmp,
    XDG_CACHE_HOME: path.join(tmp, 'cache'),
    TAVRIN_RELEASE_SERVER: `http://127.0.0.1:${await freePort()}`,  // nothing listens: no network
  });
  server = spawn(BINARY, ['--model', MODEL, '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  server.stderr.on('data', () => {});
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server not ready:\n${out}`)), 30000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('server ready at')) {
        clearTimeout(timer);
        resolve();
      }
    });
    server.once('exit', (code) => reject(new Error(`server ended early (${code}):\n${out}`)));
  });
  base = `http://127.0.0.1:${port}`;
  client = new OpenAI({ apiKey: 'unused', baseURL: `${base}/v1`, maxRetries: 0 });
});

after(() => {
  server?.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function sentenceVectors(text) {
  const res = await fetch(`${base}/sentence-transformers`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ text }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).outputs;
}

function assertClose(got, want, what) {
  assert.equal(got.length, want.length, `${what}: length`);
  for (let i = 0; i < got.length; ++i) {
    assert.ok(Math.abs(got[i] - want[i]) <= 1e-6, `${what}: value ${i} is ${got[i]}, expected ${want[i]}`);
  }
}

// The raw base64 text back to floats: little-endian float32, whatever the machine.
function decodeBase64(text) {
  const bytes = Buffer.from(text, 'base64');
  assert.equal(bytes.length % 4, 0);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return Array.from({ length: bytes.length / 4 }, (_, i) => view.getFloat32(4 * i, true));
}

const TEXTS = [
  'The quick brown fox jumps over the lazy dog.',
  'hi',
  'Zürich — naïve café ☕',
  'Sentence embeddings map a text to one vector of fixed length.',
];
const LONG = Array.from({ length: 200 }, (_, i) => ['the', 'cat', 'sat', 'on', 'a', 'mat', 'and', 'dog'][i % 8]).join(' ');

test('a string gives the sentence-transformers vector (client default: base64, decoded by the client)', async () => {
  const res = await client.embeddings.create({ model: 'anything at all', input: TEXTS[0] });
  assert.equal(res.object, 'list');
  assert.equal(res.model, MODEL_NAME);
  assert.equal(res.data.length, 1);
  assert.equal(res.data[0].object, 'embedding');
  assert.equal(res.data[0].index, 0);
  assert.ok(res.usage.prompt_tokens > 2);
  assert.equal(res.usage.total_tokens, res.usage.prompt_tokens);
  const [want] = await sentenceVectors(TEXTS[0]);
  assertClose(Array.from(res.data[0].embedding), want, TEXTS[0]);
});

test('an array gives one vector per text, in order, as floats', async () => {
  const res = await client.embeddings.create({ model: 'm', input: TEXTS, encoding_format: 'float' });
  assert.deepEqual(res.data.map((d) => d.index), [0, 1, 2, 3]);
  for (let i = 0; i < TEXTS.length; ++i) {
    const [want] = await sentenceVectors(TEXTS[i]);
    assertClose(res.data[i].embedding, want, TEXTS[i]);
  }
});

test('base64 is little-endian float32 of the same values', async () => {
  const floats = await client.embeddings.create({ model: 'm', input: TEXTS, encoding_format: 'float' });
  const b64 = await client.embeddings.create({ model: 'm', input: TEXTS, encoding_format: 'base64' });
  for (let i = 0; i < TEXTS.length; ++i) {
    assert.equal(typeof b64.data[i].embedding, 'string');
    assert.deepEqual(decodeBase64(b64.data[i].embedding), floats.data[i].embedding.map(Math.fround));
  }
});

test('a batch of n texts equals n single requests', async () => {
  const texts = Array.from({ length: 8 }, (_, i) => `text number ${i} ` + 'and more '.repeat(i * 3));
  const batch = await client.embeddings.create({ model: 'm', input: texts, encoding_format: 'float' });
  for (let i = 0; i < texts.length; ++i) {
    const single = await client.embeddings.create({ model: 'm', input: texts[i], encoding_format: 'float' });
    assertClose(batch.data[i].embedding, single.data[0].embedding, texts[i]);
  }
});

test('a text longer than one window is refused with its token count, or cut with truncate', async () => {
  await assert.rejects(client.embeddings.create({ model: 'm', input: ['short', LONG] }), (error) => {
    assert.equal(error.status, 413);
    assert.equal(error.code, 'context_length_exceeded');
    assert.equal(error.param, 'input');
    assert.match(error.message, /input\[1\] has 202 tokens; the model takes at most 126/);
    return true;
  });
  const res = await client.embeddings.create({ model: 'm', input: ['short', LONG], truncate: true });
  assert.equal(res.data.length, 2);
  const windows = await sentenceVectors(LONG);
  assert.equal(windows.length, 2);
  assertClose(Array.from(res.data[1].embedding), windows[0], 'first window');
  const [short] = await sentenceVectors('short');
  assert.equal(res.usage.prompt_tokens, WINDOW + 3);
  assertClose(Array.from(res.data[0].embedding), short, 'short');
});

test('bad requests come back as the client\'s errors, and the server keeps serving', async () => {
  await assert.rejects(client.embeddings.create({ model: 'm', input: '' }), (error) => {
    assert.equal(error.status, 400);
    assert.equal(error.type, 'invalid_request_error');
    assert.equal(error.param, 'input');
    return true;
  });
  await assert.rejects(client.embeddings.create({ model: 'm', input: [101, 102] }), { status: 400 });
  await assert.rejects(client.embeddings.create({ model: 'm', input: 'x', dimensions: 33 }), { status: 400 });
  const shortened = await client.embeddings.create({ model: 'm', input: 'x', dimensions: 8, encoding_format: 'float' });
  assert.equal(shortened.data[0].embedding.length, 8);
  const length = Math.hypot(...shortened.data[0].embedding);
  assert.ok(Math.abs(length - 1) < 1e-6, `length ${length}`);
});

test('bodies the client would never send still get an error object', async () => {
  const send = (body, type = 'application/json') =>
    fetch(`${base}/v1/embeddings`, { method: 'POST', headers: { 'Content-Type': type }, body });
  for (const [body, type, status, code] of [
    ['{"input": ', 'application/json', 400, 'invalid_json'],
    ['["hello"]', 'application/json', 400, 'invalid_json'],
    ['input=hello', 'application/x-www-form-urlencoded', 400, 'invalid_content_type'],
    [JSON.stringify({ input: 'x'.repeat(1_200_000) }), 'application/json', 413, 'request_too_large'],
  ]) {
    const res = await send(body, type);
    assert.equal(res.status, status, body.slice(0, 20));
    assert.equal((await res.json()).error.code, code);
  }
  assert.equal((await fetch(`${base}/v1/embeddings`)).status, 404);
  assert.equal((await send(JSON.stringify({ input: 'still serving' }))).status, 200);
});

test('the model list holds the one model', async () => {
  const page = await client.models.list();
  assert.deepEqual(page.data.map((m) => m.id), [MODEL_NAME]);
  assert.equal(page.data[0].owned_by, 'tavrin');
});
