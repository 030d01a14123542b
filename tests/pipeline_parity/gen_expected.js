#!/usr/bin/env node
// Writes expected.json: what each text pipeline must answer on the torch-exported test
// models, computed without our code: npm `tokenizers` 0.23.2 cuts the windows and
// onnxruntime-node 1.30.0 (the runtime build the server links) runs the model.
//
//   node tests/pipeline_parity/gen_expected.js
//
// Needs both packages under third_party/ (git-ignored); tests/pipeline_parity/fetch_reference.sh
// puts tokenizers into third_party/node and onnxruntime-node with onnxruntime-common into
// third_party/ort-node, checked against the registry's integrity hashes.
'use strict'

const fs = require('fs')
const path = require('path')
const { Windows, realign } = require('../tok_parity/windows.js')
const { CASES } = require('./cases.js')

const ROOT = path.resolve(__dirname, '..', '..')
const MODELS = path.join(ROOT, 'tests', 'models')
const ORT_DIR = path.join(ROOT, 'third_party', 'ort-node', 'node_modules', 'onnxruntime-node')
const ort = require(ORT_DIR)

const f32 = Math.fround

async function openModel(name) {
  const dir = path.join(MODELS, name)
  const config = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'))
  const file = path.join(dir, 'tokenizer.json')
  const declared = JSON.parse(fs.readFileSync(file, 'utf8')).truncation
  const win = await new Windows(file, config.max_position_embeddings - 2, declared).init()
  const session = await ort.InferenceSession.create(path.join(dir, 'model-optimized.onnx'), {
    graphOptimizationLevel: 'all',
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
  })
  return { name, config, win, session }
}

// One run on one window's arrays; input names as the model declares them.
async function run(model, w) {
  const from = { input_ids: w.ids, attention_mask: w.attention_mask, token_type_ids: w.type_ids, input: w.ids }
  const feeds = {}
  for (const name of model.session.inputNames) {
    const values = from[name]
    if (!values) throw new Error(`${model.name}: no array for input ${name}`)
    feeds[name] = new ort.Tensor('int64', BigInt64Array.from(values.map(BigInt)), [1, values.length])
  }
  const out = await model.session.run(feeds)
  return model.session.outputNames.map((n) => out[n])
}

function windowOf(enc) {
  return {
    ids: enc.getIds(),
    type_ids: enc.getTypeIds(),
    attention_mask: enc.getAttentionMask(),
    offsets: enc.getOffsets(),
  }
}

async function textWindows(model, text) {
  const enc = await model.win.single(text)
  const direct = await model.win.direct.encode(text)
  if (JSON.stringify(windowOf(enc)) !== JSON.stringify(windowOf(direct))) throw new Error(`first window differs: ${text}`)
  return [enc, ...enc.getOverflowing()].map(windowOf)
}

async function pairWindows(model, a, b) {
  const enc = await model.win.pair(a, b)
  return [enc, ...enc.getOverflowing()].map(windowOf)
}

// Vectors along the last axis, row-major over the other axes.
function lanes(tensor) {
  const n = tensor.dims[tensor.dims.length - 1]
  const out = []
  for (let i = 0; i < tensor.data.length; i += n) out.push(Array.from(tensor.data.subarray(i, i + n)))
  return out
}

async function embeddings(model, text) {
  const outputs = []
  const windows = await textWindows(model, text)
  for (const w of windows) outputs.push(...lanes((await run(model, w))[0]))
  return { outputs, shape: [windows.length, outputs[0].length], text }
}

// Mean over the attention mask, then unit length, in 32-bit steps.
async function sentenceTransformers(model, text) {
  const windows = await textWindows(model, text)
  const outputs = []
  for (const w of windows) {
    const [hidden] = await run(model, w)
    const h = hidden.dims[2]
    const sum = new Array(h).fill(0)
    let count = 0
    w.attention_mask.forEach((m, j) => {
      if (m === 0) return
      for (let k = 0; k < h; k++) sum[k] = f32(sum[k] + hidden.data[j * h + k])
      count++
    })
    const mean = sum.map((v) => f32(v / count))
    const norm = f32(Math.sqrt(mean.reduce((acc, v) => f32(acc + f32(v * v)), 0)))
    outputs.push(mean.map((v) => f32(v / norm)))
  }
  return { outputs, shape: [windows.length, outputs[0].length], texts: realign(text, windows) }
}

function softmax(row) {
  const max = Math.max(...row)
  const e = row.map((v) => Math.exp(v - max))
  const total = e.reduce((a, b) => a + b, 0)
  return e.map((v) => f32(v / total))
}

async function classification(model, text) {
  const windows = await textWindows(model, text)
  const logits = []
  for (const w of windows) logits.push(...lanes((await run(model, w))[0]).map(softmax))
  return { logits, shape: [windows.length, logits[0].length], text }
}

async function crossEncoding(model, text, document) {
  const windows = await pairWindows(model, text, document)
  const logits = []
  for (const w of windows) {
    for (const lane of lanes((await run(model, w))[0])) logits.push(lane.map((v) => f32(1 / (1 + Math.exp(-v)))))
  }
  return { logits, shape: [windows.length, logits[0].length], text }
}

// Labels to entity classes: "B-PER" opens a PER entity, "I-PER" continues one, "O" is outside.
function namedEntities(config) {
  const labels = []
  for (const [k, v] of Object.entries(config.id2label || {})) {
    const i = Number(k)
    while (labels.length < i + 1) labels.push('Unknown')
    labels[i] = v
  }
  return labels.map((l) => {
    if (!l.includes('-')) return { label: 'Outside', entity: false, begin: false }
    const [flag, label] = l.split('-')
    return { label, entity: true, begin: flag.includes('B') || flag.includes('U') }
  })
}

async function tokenClassification(model, text) {
  const ne = namedEntities(model.config)
  const chars = Array.from(text)
  const entities = []
  for (const w of await textWindows(model, text)) {
    const rows = lanes((await run(model, w))[0])
    if (rows.length !== w.offsets.length) throw new Error('token lanes do not match the window')
    let start = 0
    let prevEnd = 0
    let prevClass = 0
    let entClass = 0
    let entScore = 0
    rows.forEach((row, t) => {
      let best = -999
      let cls = 0
      row.forEach((v, c) => {
        if (v > best) {
          best = v
          cls = c
        }
      })
      const cur = ne[cls]
      const prev = ne[prevClass]
      const [s, e] = w.offsets[t]
      if (!cur.entity) {
        if (prev.entity) {
          if (prevEnd < start) throw new Error(`entity ends before it starts in: ${text}`)
          entities.push({
            id: entClass,
            label: prev.label,
            offset: [start, prevEnd],
            score: entScore,
            text: chars.slice(start, prevEnd).join(''),
          })
        }
        start = s
      } else if (cur.begin && !(prev.begin && prev.label === cur.label) && s >= start) {
        entScore = best
        entClass = cls
        start = s
      }
      prevEnd = e
      prevClass = cls
    })
  }
  return { entities, shape: [entities.length, 1], text }
}

async function questionAnswering(model, question, context) {
  // One window: the pair's first truncation window.
  const [w] = await pairWindows(model, question, context)
  const [starts, ends] = await run(model, w)
  const argmax = (data) => {
    let best = -1
    let at = 0
    data.forEach((v, i) => {
      if (v > best) {
        best = v
        at = i
      }
    })
    return [at, best]
  }
  const [s, sv] = argmax(starts.data)
  const [e, ev] = argmax(ends.data)
  if (e + 1 < s) throw new Error(`end ${e} more than one before start ${s}: ${question}`)
  const answer = await model.win.direct.decode(w.ids.slice(s, e + 1), false)
  return { answer, context, end_idx: e, question, score: f32(sv * ev), start_idx: s }
}

const ROUTES = {
  '/embeddings': (m, r) => embeddings(m, r.text),
  '/sentence-transformers': (m, r) => sentenceTransformers(m, r.text),
  '/sequence-classification': (m, r) => classification(m, r.text),
  '/cross-encoding': (m, r) => crossEncoding(m, r.text, r.document),
  '/token-classification': (m, r) => tokenClassification(m, r.text),
  '/question-answering': (m, r) => questionAnswering(m, r.question, r.context),
}

async function main() {
  const out = {
    reference: {
      tokenizers: require(path.join(ROOT, 'third_party', 'node', 'node_modules', 'tokenizers', 'package.json')).version,
      'onnxruntime-node': require(path.join(ORT_DIR, 'package.json')).version,
    },
    models: {},
  }
  for (const [name, cases] of Object.entries(CASES)) {
    const model = await openModel(name)
    out.models[name] = []
    for (const c of cases) {
      const expect = await ROUTES[c.route](model, c.request)
      const r = c.request
      const windows = (r.question !== undefined ? [1] : r.document !== undefined ? await pairWindows(model, r.text, r.document) : await textWindows(model, r.text)).length
      out.models[name].push({ name: c.name, route: c.route, request: c.request, windows, expect })
    }
    console.log(`${name}: ${cases.length} cases`)
  }
  // One case per line, so that a regeneration diffs by case.
  const models = Object.entries(out.models).map(
    ([name, cases]) => `  ${JSON.stringify(name)}: [\n${cases.map((c) => '   ' + JSON.stringify(c)).join(',\n')}\n  ]`,
  )
  const text = `{\n "reference": ${JSON.stringify(out.reference)},\n "models": {\n${models.join(',\n')}\n }\n}\n`
  JSON.parse(text)
  fs.writeFileSync(path.join(__dirname, 'expected.json'), text)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
