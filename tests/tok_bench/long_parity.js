#!/usr/bin/env node
// Long one-line texts through build/tavrin-tokenize against the reference's windows
// (tests/tok_parity/windows.js): every window's ids, masks and offsets and every
// window text must match. The parity corpus has short lines only; this covers the
// window path at the sizes where cost used to grow with the square of the text.
//
//   node tests/tok_bench/long_parity.js [BYTES] [MODEL...]     (BYTES: 200000 when not given)
'use strict'

const fs = require('fs')
const path = require('path')
const { execFileSync } = require('child_process')
const { MODELS, ROOT, META } = require('../tok_parity/models.js')
const { Windows, realign } = require('../tok_parity/windows.js')

function oneLine(file, bytes) {
  const words = fs.readFileSync(file, 'utf8').split(/\s+/).filter((w) => w.length)
  const out = []
  let size = 0
  for (let i = 0; size < bytes; i = (i + 1) % words.length) {
    out.push(words[i])
    size += Buffer.byteLength(words[i], 'utf8') + 1
  }
  return out.join(' ')
}

async function main() {
  const args = process.argv.slice(2)
  const bytes = args.length && /^\d+$/.test(args[0]) ? Number(args.shift()) : 200000
  const names = args.length ? args : ['minilm-l6', 'roberta-base', 'gpt2', 'clip-vit-b16', 't5-small', 'phi3-mini']
  const texts = ['english', 'multilingual'].map((c) => oneLine(path.join(__dirname, `${c}.txt`), bytes))
  const tool = path.join(ROOT, 'build', 'tavrin-tokenize')
  let failed = 0
  for (const name of names) {
    const m = MODELS.find((x) => x.name === name)
    const file = path.join(META, name, 'tokenizer.json')
    const declared = JSON.parse(fs.readFileSync(file, 'utf8')).truncation
    for (const len of m.lengths) {
      const win = await new Windows(file, len, declared).init()
      const input = texts.map((text) => JSON.stringify({ text })).join('\n') + '\n'
      const ours = execFileSync(tool, [file, '--max-length', String(len)], { input, maxBuffer: 1 << 30, encoding: 'utf8' })
        .trim()
        .split('\n')
        .map((l) => JSON.parse(l))
      for (let t = 0; t < texts.length; t++) {
        const enc = await win.single(texts[t])
        const windows = [enc, ...enc.getOverflowing()].map((e) => ({
          ids: e.getIds(),
          type_ids: e.getTypeIds(),
          attention_mask: e.getAttentionMask(),
          offsets: e.getOffsets(),
        }))
        const expected = JSON.stringify({ windows, texts: realign(texts[t], windows) })
        const actual = JSON.stringify({ windows: ours[t].windows, texts: ours[t].texts })
        const ok = expected === actual
        if (!ok) failed++
        console.log(`${ok ? 'ok  ' : 'FAIL'} ${name} ${len} text ${t}: ${windows.length} windows`)
      }
    }
  }
  process.exit(failed ? 1 : 0)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
