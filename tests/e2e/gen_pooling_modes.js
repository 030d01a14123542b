#!/usr/bin/env node
// Writes pooling_modes_expected.json: the sentence vectors of bert-tiny under each
// pooling mode, computed without our code: npm `tokenizers` cuts the windows and
// onnxruntime-node runs the model (the packages tests/pipeline_parity/fetch_reference.sh
// puts under third_party/), pooled here as sentence-transformers pools.
//
//   node tests/e2e/gen_pooling_modes.js
'use strict'

const fs = require('fs')
const path = require('path')
const { Windows, realign } = require('../tok_parity/windows.js')

const ROOT = path.resolve(__dirname, '..', '..')
const MODEL = path.join(ROOT, 'tests', 'models', 'bert-tiny')
const ort = require(path.join(ROOT, 'third_party', 'ort-node', 'node_modules', 'onnxruntime-node'))
const f32 = Math.fround

const TEXTS = {
  short: 'Ada Lovelace wrote the first program in London.',
  accents: 'Zoë Müller visited São Paulo, then 東京 with François — café naïve 😀.',
  // Three windows of 126 tokens and a bit.
  long: Array.from({ length: 40 }, (_, i) => `Sentence ${i} tells of Marie Curie in Paris and Warsaw.`).join(' '),
}
const MODES = [
  ['mean', true],
  ['cls', true],
  ['max', true],
  ['lasttoken', true],
  ['mean_sqrt_len_tokens', true],
  ['weightedmean', true],
  ['cls', false],
  ['weightedmean', false],
]

function pool(mode, hidden, mask) {
  const h = hidden.dims[2]
  const at = (j, k) => hidden.data[j * h + k]
  const kept = mask.map((m, j) => (m !== 0 ? j : -1)).filter((j) => j >= 0)
  const v = new Array(h).fill(0)
  if (mode === 'cls') return v.map((_, k) => at(0, k))
  if (mode === 'lasttoken') return v.map((_, k) => at(kept[kept.length - 1], k))
  if (mode === 'max') return v.map((_, k) => Math.max(...kept.map((j) => at(j, k))))
  let weights = 0
  for (const j of kept) {
    const w = mode === 'weightedmean' ? j + 1 : 1
    for (let k = 0; k < h; k++) v[k] = f32(v[k] + f32(w * at(j, k)))
    weights += w
  }
  const divisor = mode === 'mean_sqrt_len_tokens' ? f32(Math.sqrt(weights)) : f32(weights)
  return v.map((x) => f32(x / divisor))
}

function unit(v) {
  const norm = f32(Math.sqrt(v.reduce((acc, x) => f32(acc + f32(x * x)), 0)))
  return v.map((x) => f32(x / norm))
}

async function main() {
  const file = path.join(MODEL, 'tokenizer.json')
  const config = JSON.parse(fs.readFileSync(path.join(MODEL, 'config.json'), 'utf8'))
  const declared = JSON.parse(fs.readFileSync(file, 'utf8')).truncation
  const win = await new Windows(file, config.max_position_embeddings - 2, declared).init()
  const session = await ort.InferenceSession.create(path.join(MODEL, 'model-optimized.onnx'), {
    graphOptimizationLevel: 'all',
    intraOpNumThreads: 1,
  })
  const windows = {}
  for (const [name, text] of Object.entries(TEXTS)) {
    const enc = await win.single(text)
    windows[name] = [enc, ...enc.getOverflowing()].map((e) => ({
      ids: e.getIds(),
      type_ids: e.getTypeIds(),
      attention_mask: e.getAttentionMask(),
      offsets: e.getOffsets(),
    }))
  }
  const hidden = {}
  for (const [name, ws] of Object.entries(windows)) {
    hidden[name] = []
    for (const w of ws) {
      const from = { input_ids: w.ids, attention_mask: w.attention_mask, token_type_ids: w.type_ids }
      const feeds = {}
      for (const input of session.inputNames) {
        feeds[input] = new ort.Tensor('int64', BigInt64Array.from(from[input].map(BigInt)), [1, from[input].length])
      }
      hidden[name].push((await session.run(feeds))[session.outputNames[0]])
    }
  }
  const cases = []
  for (const [mode, normalize] of MODES) {
    for (const [name, text] of Object.entries(TEXTS)) {
      const outputs = windows[name].map((w, i) => {
        const v = pool(mode, hidden[name][i], w.attention_mask)
        return normalize ? unit(v) : v
      })
      cases.push({ pooling: mode, normalize, name, text, texts: realign(text, windows[name]), outputs })
    }
  }
  const reference = {
    tokenizers: require(path.join(ROOT, 'third_party', 'node', 'node_modules', 'tokenizers', 'package.json')).version,
    'onnxruntime-node': require(path.join(ROOT, 'third_party', 'ort-node', 'node_modules', 'onnxruntime-node', 'package.json')).version,
  }
  const text = `{\n "reference": ${JSON.stringify(reference)},\n "cases": [\n${cases.map((c) => '  ' + JSON.stringify(c)).join(',\n')}\n ]\n}\n`
  fs.writeFileSync(path.join(__dirname, 'pooling_modes_expected.json'), text)
  console.log(`${cases.length} cases`)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
