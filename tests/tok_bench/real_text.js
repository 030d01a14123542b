#!/usr/bin/env node
// Tokenizer throughput on at least 4 MB of real text, ours against the reference,
// side by side in one run: one model per family, the median of five rounds each,
// ours (build/tavrin_tok_families_bench, the server's window path, encode_corpus/
// <model>_text) and the reference (its binding, one thread, truncation and padding
// off, batched or one at a time, whichever is faster) each pinned to a core of its own.
//
//   node tests/tok_bench/real_text.js [--cpus A,B] [--text FILE] [--rounds N] [MODEL...]
//
// The text, one per line: FILE, or else paragraphs of Debian's package documentation
// (/usr/share/doc: NEWS, README and upstream changelogs, joined per paragraph, every
// 12th, deduplicated), cut at 4.2 MB. Nothing repeats, so a word cache cannot hold
// it all, unlike the small committed corpora. --cpus: ours on A, the reference on B
// (default 2,3). TAVRIN_FAMILIES_BENCH_BASELINE=BENCH adds a column timed with
// another build of the benchmark, for before/after tables.
'use strict'

require('../tok_parity/models.js').oneReferenceThread()

const fs = require('fs')
const os = require('os')
const path = require('path')
const zlib = require('zlib')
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
const BENCH = process.env.TAVRIN_FAMILIES_BENCH || path.join(ROOT, 'build', 'tavrin_tok_families_bench')
const BASELINE = process.env.TAVRIN_FAMILIES_BENCH_BASELINE
const MIN_BYTES = 4_200_000
const DOCS = '/usr/share/doc'
const DOC_FILE = /^(NEWS|NEWS\.Debian|README|README\.Debian|README\.md|changelog)(\.gz)?$/

function docsText() {
  const seen = new Set()
  const paragraphs = []
  const packages = fs.existsSync(DOCS) ? fs.readdirSync(DOCS).sort() : []
  for (const pkg of packages) {
    const dir = path.join(DOCS, pkg)
    let names
    try {
      names = fs.readdirSync(dir).sort()
    } catch {
      continue
    }
    for (const name of names.filter((n) => DOC_FILE.test(n))) {
      let data
      try {
        const raw = fs.readFileSync(path.join(dir, name))
        data = (name.endsWith('.gz') ? zlib.gunzipSync(raw) : raw).toString('utf8')
      } catch {
        continue
      }
      if (data.includes('\ufffd')) continue // not UTF-8
      for (const para of data.split(/\n\s*\n/)) {
        const line = para
          .split('\n')
          .map((l) => l.trim())
          .filter((l) => l.length)
          .join(' ')
        // families_bench reads a line starting with '{' as JSON.
        if (line.length < 40 || line.startsWith('{') || seen.has(line)) continue
        seen.add(line)
        paragraphs.push(line)
      }
    }
  }
  const texts = []
  let bytes = 0
  for (let i = 0; i < paragraphs.length && bytes < MIN_BYTES; i += 12) {
    texts.push(paragraphs[i])
    bytes += Buffer.byteLength(paragraphs[i], 'utf8')
  }
  return texts
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

// Seconds of our window path over the whole text, one round (wall time, as the
// reference is timed).
function ours(bench, name, cpu, textFile) {
  const args = ['-c', String(cpu), bench, `--benchmark_filter=encode_corpus/${name}_text$`, '--benchmark_format=json']
  const out = execFileSync('taskset', args, {
    encoding: 'utf8',
    env: { ...process.env, TAVRIN_SOURCE_DIR: ROOT, TAVRIN_TOK_TEXT: textFile },
    maxBuffer: 1 << 26,
  })
  const b = JSON.parse(out).benchmarks.find((x) => x.run_type === 'iteration')
  return b.real_time / { ns: 1e9, us: 1e6, ms: 1e3, s: 1 }[b.time_unit]
}

// Seconds of the reference over the whole text, one round.
async function reference(tok, texts, batched) {
  const start = process.hrtime.bigint()
  if (batched) await tok.encodeBatch(texts)
  else for (const t of texts) await tok.encode(t)
  return Number(process.hrtime.bigint() - start) / 1e9
}

async function main() {
  const args = process.argv.slice(2)
  const option = (name, fallback) => {
    const at = args.indexOf(name)
    if (at < 0) return fallback
    const v = args[at + 1]
    args.splice(at, 2)
    return v
  }
  const [ourCpu, refCpu] = option('--cpus', '2,3').split(',').map(Number)
  const given = option('--text', null)
  const rounds = Number(option('--rounds', '5'))
  // The reference runs in this process.
  execFileSync('taskset', ['-p', '-c', String(refCpu), String(process.pid)])

  let texts = given
    ? fs
        .readFileSync(given, 'utf8')
        .split('\n')
        .filter((l) => l.length && !l.startsWith('{'))
    : docsText()
  const bytes = texts.reduce((s, t) => s + Buffer.byteLength(t, 'utf8'), 0)
  if (bytes < 4_000_000) {
    console.error(`only ${(bytes / 1e6).toFixed(2)} MB of text (${given || DOCS}); pass --text FILE with at least 4 MB`)
    process.exit(1)
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-real-text-'))
  const textFile = path.join(dir, 'text.txt')
  fs.writeFileSync(textFile, texts.join('\n') + '\n')

  const families = FAMILIES.filter(([m]) => args.length === 0 || args.includes(m))
  const cpu = os.cpus()[0].model.trim()
  console.log(`${(bytes / 1e6).toFixed(2)} MB in ${texts.length} texts (${given || 'Debian documentation'}); ${cpu}`)
  console.log(`median of ${rounds} rounds; ours on CPU ${ourCpu}, the reference on CPU ${refCpu}\n`)
  console.log(
    `| model | family | reference | ${BASELINE ? 'ours before | ' : ''}ours | ours / reference |\n` +
      `|---|---|---|${BASELINE ? '---|' : ''}---|---|`,
  )
  const fmt = (s) => `${s.toFixed(3)} s (${(bytes / 1e6 / s).toFixed(1)} MB/s)`
  for (const [model, bench, family] of families) {
    const tok = Tokenizer.fromFile(path.join(META, model, 'tokenizer.json'))
    tok.disableTruncation()
    tok.disablePadding()
    // Batched or one at a time: the faster of two tries each (after a warm-up).
    await reference(tok, texts, true)
    const best = async (batched) => Math.min(await reference(tok, texts, batched), await reference(tok, texts, batched))
    const batched = (await best(true)) <= (await best(false))
    // Rounds interleaved, so that a change in the machine's load reaches every column.
    const ref = []
    const our = []
    const base = []
    for (let r = 0; r < rounds; r++) {
      ref.push(await reference(tok, texts, batched))
      our.push(ours(BENCH, bench, ourCpu, textFile))
      if (BASELINE) base.push(ours(BASELINE, bench, ourCpu, textFile))
    }
    const [refS, ourS] = [median(ref), median(our)]
    const before = BASELINE ? `${fmt(median(base))} | ` : ''
    console.log(
      `| ${model} | ${family} | ${fmt(refS)}${batched ? '' : ', one at a time'} | ${before}${fmt(ourS)} | ` +
        `${(refS / ourS).toFixed(1)}× |`,
    )
  }
  fs.rmSync(dir, { recursive: true, force: true })
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
