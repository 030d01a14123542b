// Long-text windows as the reference cuts them from its own pieces: its truncation keeps
// only one overflow window, so the windows are built from its untruncated encoding.
'use strict'

const { loadReference } = require('./models.js')

const { Tokenizer, byteLevelProcessing } = loadReference()

// Cuts the source text into one piece per window (realign): each window ends at the
// end of its last token with a non-zero end, searched back to token 1, else token 0.
function realign(text, windows) {
  const chars = Array.from(text)
  const out = []
  let start = 0
  for (const w of windows) {
    const offs = w.offsets
    let end = null
    for (let i = offs.length - 1; i >= 1; i--) {
      if (offs[i][1] !== 0) {
        end = offs[i][1]
        break
      }
    }
    if (end === null) end = offs.length > 0 ? offs[0][1] : 0
    end = Math.min(end, chars.length)
    out.push(chars.slice(start, end).join(''))
    start = end
  }
  return out
}

// The reference's own truncation keeps at most max_length tokens of overflow (one
// short extra window), so windows are cut here with the reference's primitives
// instead: the untruncated encoding, Encoding.truncate and Tokenizer.postProcess. Only
// the longest-first split between a pair's two sequences is computed here; the first
// window is checked against the reference's direct encode below.
class Windows {
  constructor(file, maxLength, declared) {
    // Plain tokens: no truncation, no padding, and a post-processor that changes
    // nothing (the file's one runs once, in postProcess).
    this.raw = Tokenizer.fromFile(file)
    this.raw.disableTruncation()
    this.raw.disablePadding()
    this.raw.setPostProcessor(byteLevelProcessing(false))
    this.count = Tokenizer.fromFile(file) // the file's post-processor alone
    this.count.disableTruncation()
    this.count.disablePadding()
    this.proc = Tokenizer.fromFile(file) // the file's padding, no truncation
    this.proc.disableTruncation()
    this.direct = Tokenizer.fromFile(file) // as get_tokenizer sets it up
    const t = declared || {}
    this.maxLength = declared ? t.max_length : maxLength
    this.stride = declared ? t.stride || 0 : 0
    this.direction = declared && t.direction === 'Left' ? 'left' : 'right'
    if (declared && t.strategy !== undefined && t.strategy !== 'LongestFirst') {
      throw new Error(`truncation strategy ${t.strategy} is not handled here`)
    }
    if (!declared) this.direct.setTruncation(maxLength, { stride: 0, strategy: 'LongestFirst' })
  }

  async init() {
    const none = { addSpecialTokens: false }
    this.added1 = this.count.postProcess(await this.raw.encode('', null, none), null, true).getLength()
    this.added2 = this.count
      .postProcess(await this.raw.encode('', null, none), await this.raw.encode('', '', none), true)
      .getLength()
    return this
  }

  async fitsEach(text, pair) {
    const none = { addSpecialTokens: false }
    const a = await this.raw.encode(text, null, none)
    const b = await this.raw.encode(pair, null, none)
    return a.getLength() <= this.maxLength && b.getLength() <= this.maxLength
  }

  async single(text) {
    const enc = await this.raw.encode(text, null, { addSpecialTokens: false })
    const room = this.maxLength - this.added1
    if (enc.getLength() > room) enc.truncate(room, this.stride, this.direction)
    return this.proc.postProcess(enc, null, true)
  }

  async pair(text, pair) {
    const none = { addSpecialTokens: false }
    const a = await this.raw.encode(text, null, none)
    // Encoded behind an empty first text, the second sequence carries type id 1 as
    // in a real pair encoding.
    const b = await this.raw.encode('', pair, none)
    const max = this.maxLength - this.added2
    let n1 = a.getLength()
    let n2 = b.getLength()
    if (n1 + n2 > max) {
      const swap = n1 > n2
      if (swap) [n1, n2] = [n2, n1]
      n2 = n1 > max ? n1 : Math.max(n1, max - n1)
      if (n1 + n2 > max) {
        n1 = Math.floor(max / 2)
        n2 = n1 + (max % 2)
      }
      if (swap) [n1, n2] = [n2, n1]
      if (a.getLength() > n1) a.truncate(n1, this.stride, this.direction)
      if (b.getLength() > n2) b.truncate(n2, this.stride, this.direction)
    }
    return this.proc.postProcess(a, b, true)
  }
}

module.exports = { Windows, realign }
