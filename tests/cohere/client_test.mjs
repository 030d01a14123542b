// The cohere-ai client against build/tavrin serving the test cross-encoder: rerank through
// both the v1 and the v2 client, the results sorted, each score the one /cross-encoding
// gives for that pair alone.
//
//   node tests/cohere/client_test.mjs      (exit 77: skipped, the client is not installed)
//
// npm ci --prefix tests/cohere installs the client from its lockfile.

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
const MODEL = path.join(SOURCE, 'tests', 'models', 'cross-encoder');

let CohereClient;
let CohereClientV2;
let CohereError;
try {
  ({ CohereClient, CohereClientV2, CohereError } = await import('cohere-ai'));
} catch {
  console.log('SKIP: the cohere-ai client is not installed (npm ci --prefix tests/cohere)');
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

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-cohere-'));
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('TAVRIN_')));
  Object.assign(env, {
    HOME: tmp,
    XDG_CACHE_HOME: path.join(tmp, 'cache'),
    TAVRIN_RELEASE_SERVER: `http://127.0.0.1:${await freePort()}`,  // nothing listens: no network
  });
  server = spawn(BINARY, ['--model', MODEL, '--port', String(port), '--sequence-classification'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
});

after(() => {
  server?.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const QUERY = 'What is the capital of the United States?';
const DOCUMENTS = [
  'Carson City is the capital city of the American state of Nevada.',
  'The Commonwealth of the Northern Mariana Islands is a group of islands in the Pacific Ocean. Its capital is Saipan.',
  'Washington, D.C. is the capital of the United States. It is a federal district.',
  'Capital punishment has existed in the United States since before it was a country.',
  'yes',
];

async function crossEncoding(document) {
  const res = await fetch(`${base}/cross-encoding`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ text: QUERY, document }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).logits[0][0];
}

function checkResults(results, singles, count) {
  assert.equal(results.length, count);
  const order = singles.map((s, i) => [s, i]).sort((a, b) => b[0] - a[0] || a[1] - b[1]).map(([, i]) => i);
  assert.deepEqual(results.map((r) => r.index), order.slice(0, count));
  for (const r of results) {
    assert.ok(Math.abs(r.relevanceScore - singles[r.index]) <= 1e-6, `document ${r.index}: ${r.relevanceScore}`);
  }
}

test('v2 client: rerank sorts every document by its cross-encoding score', async () => {
  const singles = await Promise.all(DOCUMENTS.map(crossEncoding));
  const client = new CohereClientV2({ token: '', environment: base, maxRetries: 0 });
  const response = await client.rerank({ model: 'tavrin-test/cross-encoder', query: QUERY, documents: DOCUMENTS });
  checkResults(response.results, singles, DOCUMENTS.length);
  assert.equal(typeof response.id, 'string');
  assert.equal(response.meta.billedUnits.searchUnits, 1);

  const top = await client.rerank({ model: 'm', query: QUERY, documents: DOCUMENTS, topN: 2, maxTokensPerDoc: 4096 });
  checkResults(top.results, singles, 2);
});

test('v1 client: documents as objects, topN and returnDocuments', async () => {
  const singles = await Promise.all(DOCUMENTS.map(crossEncoding));
  const client = new CohereClient({ token: '', environment: base, maxRetries: 0 });
  const response = await client.rerank({
    query: QUERY,
    documents: DOCUMENTS.map((text) => ({ text })),
    topN: 3,
    returnDocuments: true,
  });
  checkResults(response.results, singles, 3);
  for (const r of response.results) assert.deepEqual(r.document, { text: DOCUMENTS[r.index] });
});

test('a bad request reaches the client as its error with our message', async () => {
  const client = new CohereClientV2({ token: '', environment: base, maxRetries: 0 });
  await assert.rejects(client.rerank({ model: 'm', query: '', documents: ['a'] }), (e) => {
    assert.ok(e instanceof CohereError);
    assert.equal(e.statusCode, 400);
    assert.match(JSON.stringify(e.body), /'query' is an empty string/);
    return true;
  });
});
