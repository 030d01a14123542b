#!/usr/bin/env node
// One-thread encoding throughput of the reference tokenizer, in MB of text per second,
// on the corpora the C++ benchmark uses (tests/tok_bench/{english,multilingual}.txt
// when present, otherwise the same fallbacks as src/tok/families_bench.cpp).
//
//   node tests/tok_parity/ref_throughput.js [MODEL...]
//
// The reference's own truncation stops tokenizing early (see gen_expected.js), so it is
// measured without truncation: every byte of every text is tokenized, as ours does.
'use strict'

if (process.env.RAYON_NUM_THREADS !== '1') {
  // The thread pool reads this once, at start: run again with it set.
  const { spawnSync } = require('child_process')
  const r = spawnSync(process.execPath, process.argv.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, RAYON_NUM_THREADS: '1' },
  })
  process.exit(r.status === null ? 1 : r.status)
}

const fs = require('fs')
const path = require('path')
const { MODELS, ROOT, META, loadReference } = require('./models.js')
const { Tokenizer } = loadReference()

function corpusPath(name) {
  const shared = path.join(ROOT, 'tests', 'tok_bench', `${name}.txt`)
  if (fs.existsSync(shared)) return shared
  return name === 'english' ? '/usr/share/common-licenses/GPL-3' : path.join(ROOT, 'tests', 'tok_parity', 'corpus.jsonl')
}

function readCorpus(file) {
  const texts = []
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.length === 0) continue
    if (line[0] === '{') {
      try {
        const j = JSON.parse(line)
        if (typeof j.text === 'string' && !('pair' in j)) texts.push(j.text)
      } catch (e) {
        // not a JSON line: skipped, as the C++ benchmark does
      }
      continue
    }
    texts.push(line)
  }
  return texts
}

async function measure(tok, texts, bytes) {
  // Best of a few rounds of at least half a second each, one text at a time and batched.
  let best = 0
  for (const batched of [false, true]) {
    for (let round = 0; round < 3; round++) {
      let n = 0
      const start = process.hrtime.bigint()
      let elapsed = 0
      while (elapsed < 0.5) {
        if (batched) await tok.encodeBatch(texts)
        else for (const t of texts) await tok.encode(t)
        n++
        elapsed = Number(process.hrtime.bigint() - start) / 1e9
      }
      best = Math.max(best, (bytes * n) / elapsed / 1e6)
    }
  }
  return best
}

async function main() {
  const only = process.argv.slice(2)
  const corpora = ['english', 'multilingual'].map((name) => {
    const texts = readCorpus(corpusPath(name))
    return { name, texts, bytes: texts.reduce((s, t) => s + Buffer.byteLength(t, 'utf8'), 0) }
  })
  for (const m of MODELS) {
    if (only.length ? !only.includes(m.name) : !['roberta-base', 'clip-vit-b16', 'gpt2', 't5-small', 'phi3-mini'].includes(m.name)) continue
    const tok = Tokenizer.fromFile(path.join(META, m.name, 'tokenizer.json'))
    tok.disableTruncation()
    tok.disablePadding()
    for (const c of corpora) {
      const mbs = await measure(tok, c.texts, c.bytes)
      console.log(`${m.name} ${c.name}: ${mbs.toFixed(2)} MB/s (reference, one thread)`)
    }
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
