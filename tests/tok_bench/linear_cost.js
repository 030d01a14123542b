#!/usr/bin/env node
// Tokenization cost against text length: one-line texts of 10 KB, 100 KB and 1 MB
// (tests/tok_bench/english.txt joined on one line, repeated as needed), timed through
// our window path (build/tavrin-tok-linear-cost, at the model's window length) and
// through the reference (one thread, truncation off), side by side in one run.
//
//   node tests/tok_bench/linear_cost.js [MODEL...]
'use strict'

if (process.env.RAYON_NUM_THREADS !== '1') {
  // The reference's thread pool reads this once, at start: run again with it set.
  const { spawnSync } = require('child_process')
  const r = spawnSync(process.execPath, process.argv.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, RAYON_NUM_THREADS: '1' },
  })
  process.exit(r.status === null ? 1 : r.status)
}

const fs = require('fs')
const os = require('os')
const path = require('path')
const { execFileSync } = require('child_process')
const { MODELS, ROOT, META, loadReference } = require('../tok_parity/models.js')
const { Tokenizer } = loadReference()

// One model per family: WordPiece, byte-level BPE (two), CLIP, Unigram, Llama-style BPE.
const FAMILIES = ['minilm-l6', 'roberta-base', 'gpt2', 'clip-vit-b16', 't5-small', 'phi3-mini']
const SIZES = [10_000, 100_000, 1_000_000]
const DRIVER = process.env.TAVRIN_LINEAR_COST || path.join(ROOT, 'build', 'tavrin-tok-linear-cost')

function oneLine(bytes) {
  const words = fs.readFileSync(path.join(__dirname, 'english.txt'), 'utf8').split(/\s+/).filter((w) => w.length)
  let s = ''
  for (let i = 0; s.length < bytes; i = (i + 1) % words.length) s += (s.length ? ' ' : '') + words[i]
  return s.slice(0, bytes).trimEnd()  // ASCII text: characters are bytes
}

function rounds(bytes) {
  return bytes <= 10_000 ? 7 : bytes <= 100_000 ? 3 : 1
}

async function reference(tok, text, n) {
  let best = Infinity
  for (let r = 0; r < n; r++) {
    const start = process.hrtime.bigint()
    await tok.encode(text)
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9)
  }
  return best
}

async function main() {
  const only = process.argv.slice(2)
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-linear-'))
  const texts = SIZES.map((bytes) => {
    const file = path.join(dir, `${bytes}.txt`)
    const text = oneLine(bytes)
    fs.writeFileSync(file, text)
    return { bytes, file, text }
  })
  const fmt = (s) => (s < 1 ? `${(s * 1000).toFixed(1)} ms` : `${s.toFixed(2)} s`).padStart(10)
  console.log('model                 size    ours        reference   ours/ref')
  const ratios = []
  for (const name of only.length ? only : FAMILIES) {
    const m = MODELS.find((x) => x.name === name)
    const file = path.join(META, name, 'tokenizer.json')
    const tok = Tokenizer.fromFile(file)
    tok.disableTruncation()
    tok.disablePadding()
    await tok.encode(texts[0].text)  // warm up
    const times = []
    for (const t of texts) {
      const n = rounds(t.bytes)
      const out = execFileSync(DRIVER, [file, String(m.lengths[0]), t.file, String(n)], { encoding: 'utf8' })
      const ours = Number(out.trim().split(' ')[0])
      const ref = await reference(tok, t.text, n)
      times.push({ ours, ref })
      console.log(
        `${name.padEnd(20)} ${String(t.bytes / 1000).padStart(5)} KB ${fmt(ours)}  ${fmt(ref)}  ${(ours / ref).toFixed(2).padStart(6)}`
      )
    }
    ratios.push(`${name}: ours ${(times[2].ours / times[1].ours).toFixed(1)}x, reference ${(times[2].ref / times[1].ref).toFixed(1)}x`)
  }
  console.log('\n1 MB / 100 KB time:')
  for (const r of ratios) console.log(`  ${r}`)
  fs.rmSync(dir, { recursive: true, force: true })
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
