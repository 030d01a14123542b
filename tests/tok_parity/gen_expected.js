#!/usr/bin/env node
// Writes the expected output of `tavrin-tokenize` for every parity tokenizer and length,
// using the reference tokenizer (npm `tokenizers`), which must be installed into
// third_party/node (TAVRIN_SETUP_REFERENCE=1 scripts/setup.sh).
//
//   node tests/tok_parity/gen_expected.js [MODEL...]
//
// Output: tests/tok_parity/expected/<model>.<max_length>.jsonl, one line per corpus line.
'use strict'

const fs = require('fs')
const path = require('path')
const { MODELS, ROOT, META } = require('./models.js')

const { Windows, realign } = require('./windows.js')
const HERE = __dirname

// The reference's encode gives offsets in characters (Unicode scalar values).
// Pair lines are written in bytes, each into its own text, so convert back.
function charToByteTable(text) {
  const table = [0]
  let b = 0
  for (const ch of text) {
    b += Buffer.byteLength(ch, 'utf8')
    table.push(b)
  }
  return table
}

function windowObject(enc) {
  return {
    ids: enc.getIds(),
    type_ids: enc.getTypeIds(),
    attention_mask: enc.getAttentionMask(),
    offsets: enc.getOffsets(),
  }
}

function byteOffsets(enc, tables) {
  const seq = enc.getSequenceIds()
  return enc.getOffsets().map(([s, e], i) => {
    // Special and padding tokens are (0, 0) either way. Tokens of the first text may
    // come back without a sequence id from postProcess.
    const t = tables[seq[i] === 1 ? 1 : 0]
    if (s >= t.length || e >= t.length) throw new Error(`offset out of range: ${s},${e}`)
    return [t[s], t[e]]
  })
}


function sameWindow(x, y) {
  return JSON.stringify(windowObject(x)) === JSON.stringify(windowObject(y))
}

function allEncodings(enc) {
  return [enc, ...enc.getOverflowing()]
}
const REPLACEMENT = { ids: [101], type_ids: [0], attention_mask: [1], offsets: [[0, 0]] }

async function expectedLine(win, line) {
  let obj
  try {
    obj = JSON.parse(line)
  } catch (e) {
    return { error: 'not JSON' }
  }
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj) || typeof obj.text !== 'string') {
    return { error: 'bad line' }
  }
  const hasPair = Object.prototype.hasOwnProperty.call(obj, 'pair')
  if (hasPair && typeof obj.pair !== 'string') return { error: 'bad pair' }

  let windows
  if (hasPair) {
    try {
      const enc = await win.pair(obj.text, obj.pair)
      // The reference cuts each sequence to max_length tokens before it splits the room
      // between them, so its first window can only be compared when neither is longer.
      if ((await win.fitsEach(obj.text, obj.pair)) && !sameWindow(enc, await win.direct.encode(obj.text, obj.pair))) {
        throw new Error('first pair window differs')
      }
      const tables = [charToByteTable(obj.text), charToByteTable(obj.pair)]
      windows = allEncodings(enc).map((e) => ({ ...windowObject(e), offsets: byteOffsets(e, tables) }))
    } catch (e) {
      if (e.message.includes('window differs')) throw e
      windows = [REPLACEMENT]
    }
    return { windows, decoded: await win.direct.decode(windows[0].ids, false) }
  }
  let texts
  try {
    const enc = await win.single(obj.text)
    { const d = await win.direct.encode(obj.text); if (!sameWindow(enc, d)) throw new Error('first window differs: ' + obj.text.slice(0,80) + JSON.stringify(windowObject(enc)) + ' vs ' + JSON.stringify(windowObject(d))) }
    windows = allEncodings(enc).map(windowObject)
    texts = realign(obj.text, windows)
  } catch (e) {
    if (e.message.includes('window differs')) throw e
    windows = [REPLACEMENT]
    texts = ['']
  }
  return { windows, texts, decoded: await win.direct.decode(windows[0].ids, false) }
}

async function main() {
  const only = process.argv.slice(2)
  const corpus = fs.readFileSync(path.join(HERE, 'corpus.jsonl'), 'utf8').split('\n')
  if (corpus[corpus.length - 1] === '') corpus.pop()
  fs.mkdirSync(path.join(HERE, 'expected'), { recursive: true })
  for (const m of MODELS) {
    if (only.length && !only.includes(m.name)) continue
    const file = path.join(META, m.name, 'tokenizer.json')
    const declared = JSON.parse(fs.readFileSync(file, 'utf8')).truncation
    for (const len of m.lengths) {
      // As get_tokenizer: a file's own truncation stays, otherwise longest-first, no stride.
      const win = await new Windows(file, len, declared).init()
      const out = []
      for (const line of corpus) out.push(JSON.stringify(await expectedLine(win, line)))
      const dest = path.join(HERE, 'expected', `${m.name}.${len}.jsonl`)
      fs.writeFileSync(dest, out.join('\n') + '\n')
      console.log(`${path.relative(ROOT, dest)}: ${out.length} lines`)
    }
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
