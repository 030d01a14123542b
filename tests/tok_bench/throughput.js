#!/usr/bin/env node
// Tokenizer throughput, ours against the reference, side by side in one run: one
// model per family on tests/tok_bench/english.txt and multilingual.txt (one text
// per line). Ours goes through the server's window path (build/tavrin_tok_families_bench,
// Google Benchmark); the reference through its binding, one thread, truncation and
// padding off, best of one-at-a-time and batched encoding.
//
//   node tests/tok_bench/throughput.js [--cpu N] [MODEL...]
//
// --cpu N pins both to core N (taskset). Prints MB/s and ours / reference.
'use strict'

require('../tok_parity/models.js').oneReferenceThread()

const fs = require('fs')
const path = require('path')
const { execFileSync } = require('child_process')
const { ROOT, META, loadReference } = require('../tok_parity/models.js')
const { Tokenizer } = loadReference()

// Folder under models-meta → benchmark name in families_bench.cpp.
const FAMILIES = [
  ['minilm-l6', 'minilm_l6', 'WordPiece (uncased)'],
  ['bert-base-ner-conll03', 'bert_base_ner', 'WordPiece (cased)'],
  ['bert-base-chinese', 'bert_base_chinese', 'WordPiece (Chinese)'],
  ['roberta-base', 'roberta_base', 'byte-level BPE'],
  ['gpt2', 'gpt2', 'byte-level BPE'],
  ['clip-vit-b16', 'clip', 'CLIP BPE'],
  ['t5-small', 't5_small', 'Unigram, precompiled'],
  ['phi3-mini', 'phi3_mini', 'byte-fallback BPE'],
]
const CORPORA = ['english', 'multilingual']
const BENCH = process.env.TAVRIN_FAMILIES_BENCH || path.join(ROOT, 'build', 'tavrin_tok_families_bench')

function readCorpus(name) {
  return fs
    .readFileSync(path.join(__dirname, `${name}.txt`), 'utf8')
    .split('\n')
    .filter((l) => l.length > 0)
}

async function reference(tok, texts, bytes) {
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

function ours(names, cpu) {
  const filter = `encode_corpus/(${names.join('|')})_(${CORPORA.join('|')})$`
  const args = [`--benchmark_filter=${filter}`, '--benchmark_format=json', '--benchmark_min_time=1', '--benchmark_repetitions=3']
  const cmd = cpu === null ? BENCH : 'taskset'
  const full = cpu === null ? args : ['-c', String(cpu), BENCH, ...args]
  const out = execFileSync(cmd, full, { encoding: 'utf8', env: { ...process.env, TAVRIN_SOURCE_DIR: ROOT }, maxBuffer: 1 << 26 })
  const best = new Map()
  for (const b of JSON.parse(out).benchmarks) {
    if (b.run_type !== 'iteration') continue
    const key = b.name.replace(/^encode_corpus\//, '').replace(/\/.*$/, '')
    best.set(key, Math.max(best.get(key) || 0, b.bytes_per_second / 1e6))
  }
  return best
}

async function main() {
  const args = process.argv.slice(2)
  let cpu = null
  const cpuAt = args.indexOf('--cpu')
  if (cpuAt >= 0) {
    cpu = Number(args[cpuAt + 1])
    args.splice(cpuAt, 2)
    // The reference runs in this process: pin it too.
    execFileSync('taskset', ['-p', '-c', String(cpu), String(process.pid)])
  }
  const families = FAMILIES.filter(([m]) => args.length === 0 || args.includes(m))
  const corpora = CORPORA.map((name) => {
    const texts = readCorpus(name)
    return { name, texts, bytes: texts.reduce((s, t) => s + Buffer.byteLength(t, 'utf8'), 0) }
  })
  const mine = ours(
    families.map(([, b]) => b),
    cpu,
  )
  console.log('| model | family | corpus | reference MB/s | ours MB/s | ours / reference |')
  console.log('|---|---|---|---|---|---|')
  for (const [model, bench, family] of families) {
    const tok = Tokenizer.fromFile(path.join(META, model, 'tokenizer.json'))
    tok.disableTruncation()
    tok.disablePadding()
    for (const c of corpora) {
      const ref = await reference(tok, c.texts, c.bytes)
      const our = mine.get(`${bench}_${c.name}`)
      console.log(`| ${model} | ${family} | ${c.name} | ${ref.toFixed(2)} | ${our.toFixed(2)} | ${(our / ref).toFixed(2)} |`)
    }
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
