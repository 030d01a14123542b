// The parity models and lengths, read from models.txt (shared with CMakeLists.txt).
'use strict'

const fs = require('fs')
const path = require('path')

const ROOT = path.resolve(__dirname, '..', '..')
const META = process.env.TAVRIN_MODELS_META || path.resolve(ROOT, '..', 'shared', 'models-meta')
const SMALL_LENGTH = 16

const MODELS = fs
  .readFileSync(path.join(__dirname, 'models.txt'), 'utf8')
  .split('\n')
  .map((l) => l.replace(/#.*/, '').trim())
  .filter((l) => l.length > 0)
  .map((l) => {
    const [name, len] = l.split(/\s+/)
    return { name, lengths: [Number(len), SMALL_LENGTH] }
  })

// The reference's thread pool reads RAYON_NUM_THREADS once, at start: a script that
// times it calls this first, and runs again as a child with one thread.
function oneReferenceThread() {
  if (process.env.RAYON_NUM_THREADS === '1') return
  const { spawnSync } = require('child_process')
  const r = spawnSync(process.execPath, process.argv.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, RAYON_NUM_THREADS: '1' },
  })
  process.exit(r.status === null ? 1 : r.status)
}

function loadReference() {
  const dir = path.join(ROOT, 'third_party', 'node', 'node_modules', 'tokenizers')
  try {
    return require(dir)
  } catch (e) {
    console.error(`reference tokenizer not found in ${dir}: run TAVRIN_SETUP_REFERENCE=1 scripts/setup.sh`)
    throw e
  }
}

module.exports = { MODELS, ROOT, META, SMALL_LENGTH, loadReference, oneReferenceThread }
