#!/usr/bin/env node
// Tokenization cost against text length: one-line texts of 10 KB, 100 KB and 1 MB
// (tests/tok_bench/english.txt joined on one line, repeated as needed), timed through
// our window path (build/tavrin-tok-linear-cost, at the model's window length) and
// through the reference (one thread, truncation off), side by side in one run.
//
//   node tests/tok_bench/linear_cost.js [--instructions] [MODEL...]
//
// --instructions: instead of times, our instruction counts under callgrind (loading the
// tokenizer left out), which timing noise does not blur.
// TAVRIN_LINEAR_COST_BASELINE=DRIVER adds a column timed with another build of the
// driver (one round each), for before/after tables.
'use strict'

require('../tok_parity/models.js').oneReferenceThread()

const fs = require('fs')
const os = require('os')
const path = require('path')
const { execFileSync, spawnSync } = require('child_process')
const { MODELS, ROOT, META, loadReference } = require('../tok_parity/models.js')
const { Tokenizer } = loadReference()

// One model per family: WordPiece, byte-level BPE (two), CLIP, Unigram, Llama-style BPE.
const FAMILIES = ['minilm-l6', 'roberta-base', 'gpt2', 'clip-vit-b16', 't5-small', 'phi3-mini']
const SIZES = [10_000, 100_000, 1_000_000]
const DRIVER = process.env.TAVRIN_LINEAR_COST || path.join(ROOT, 'build', 'tavrin-tok-linear-cost')
const BASELINE = process.env.TAVRIN_LINEAR_COST_BASELINE

function seconds(driver, file, len, textFile, n) {
  const out = execFileSync(driver, [file, String(len), textFile, String(n)], { encoding: 'utf8' })
  return Number(out.trim().split(' ')[0])
}

// Instructions our driver runs for one text, less those of loading the tokenizer.
function instructions(file, len, textFile, emptyFile) {
  const count = (f) => {
    const r = spawnSync('valgrind', ['--tool=callgrind', '--callgrind-out-file=/dev/null', DRIVER, file, String(len), f, '1'], {
      encoding: 'utf8',
    })
    const m = /refs:\s+([\d,]+)/.exec(r.stderr || '')
    if (!m) throw new Error(`callgrind failed: ${r.stderr}`)
    return Number(m[1].replace(/,/g, ''))
  }
  return count(textFile) - count(emptyFile)
}

function oneLine(bytes) {
  const words = fs.readFileSync(path.join(__dirname, 'english.txt'), 'utf8').split(/\s+/).filter((w) => w.length)
  let s = ''
  for (let i = 0; s.length < bytes; i = (i + 1) % words.length) s += (s.length ? ' ' : '') + words[i]
  return s.slice(0, bytes).trimEnd()  // ASCII text: characters are bytes
}

function rounds(bytes) {
  return bytes <= 10_000 ? 10 : bytes <= 100_000 ? 5 : 3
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
  const args = process.argv.slice(2)
  const counting = args[0] === '--instructions'
  const only = counting ? args.slice(1) : args
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-linear-'))
  const texts = SIZES.map((bytes) => {
    const file = path.join(dir, `${bytes}.txt`)
    const text = oneLine(bytes)
    fs.writeFileSync(file, text)
    return { bytes, file, text }
  })
  const emptyFile = path.join(dir, 'empty.txt')
  fs.writeFileSync(emptyFile, '')
  const fmt = (s) => (s < 1 ? `${(s * 1000).toFixed(1)} ms` : `${s.toFixed(2)} s`).padStart(10)
  const ratios = []
  if (counting) {
    console.log('model                 size    instructions (ours)')
  } else {
    console.log(`model                 size    ours        reference   ours/ref${BASELINE ? '  baseline' : ''}`)
  }
  for (const name of only.length ? only : FAMILIES) {
    const m = MODELS.find((x) => x.name === name)
    const file = path.join(META, name, 'tokenizer.json')
    const len = m.lengths[0]
    if (counting) {
      const counts = texts.map((t) => instructions(file, len, t.file, emptyFile))
      texts.forEach((t, i) => console.log(`${name.padEnd(20)} ${String(t.bytes / 1000).padStart(5)} KB ${counts[i].toLocaleString('en').padStart(16)}`))
      ratios.push(`${name}: ${(counts[2] / counts[1]).toFixed(1)}x`)
      continue
    }
    const tok = Tokenizer.fromFile(file)
    tok.disableTruncation()
    tok.disablePadding()
    await tok.encode(texts[0].text)  // warm up
    const times = []
    for (const t of texts) {
      const n = rounds(t.bytes)
      // Ours is cheap to repeat: more rounds keep its best time steady.
      const ours = seconds(DRIVER, file, len, t.file, 5 * n)
      const ref = await reference(tok, t.text, n)
      const base = BASELINE ? seconds(BASELINE, file, len, t.file, 1) : 0
      times.push({ ours, ref, base })
      console.log(
        `${name.padEnd(20)} ${String(t.bytes / 1000).padStart(5)} KB ${fmt(ours)}  ${fmt(ref)}  ${(ours / ref).toFixed(2).padStart(6)}` +
          (BASELINE ? `  ${fmt(base)}` : '')
      )
    }
    const r = (k) => (times[2][k] / times[1][k]).toFixed(1)
    ratios.push(`${name}: ours ${r('ours')}x, reference ${r('ref')}x${BASELINE ? `, baseline ${r('base')}x` : ''}`)
  }
  console.log('\n1 MB / 100 KB:')
  for (const r of ratios) console.log(`  ${r}`)
  fs.rmSync(dir, { recursive: true, force: true })
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
