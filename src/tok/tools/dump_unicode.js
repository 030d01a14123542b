// Dumps, for every Unicode scalar value, what the reference tokenizer (npm
// `tokenizers`) does with it in each character-level component. Output feeds
// gen_unicode_tables.py. Usage: node dump_unicode.js > reference_chars.tsv
const tk = require('tokenizers');
const clean = tk.bertNormalizer({cleanText: true, handleChineseChars: false, stripAccents: false, lowercase: false});
const strip = tk.bertNormalizer({cleanText: false, handleChineseChars: false, stripAccents: true, lowercase: false});
const lower = tk.lowercase();
const accents = tk.stripAccentsNormalizer();
const forms = [tk.nfdNormalizer(), tk.nfcNormalizer(), tk.nfkdNormalizer(), tk.nfkcNormalizer()];
const punct = tk.punctuationPreTokenizer();
const wsplit = tk.whitespaceSplitPreTokenizer();
const digits = tk.digitsPreTokenizer(true);
const words = tk.whitespacePreTokenizer();

const hex = (s) => [...s].map((c) => c.codePointAt(0).toString(16)).join(' ');
const pieces = (pt, c) => pt.preTokenizeString('a' + c + 'b').map((x) => x[1][0] + '-' + x[1][1]).join(',');
const out = [];
for (let cp = 0; cp <= 0x10ffff; cp++) {
  if (cp >= 0xd800 && cp <= 0xdfff) continue;
  const c = String.fromCodePoint(cp);
  out.push([cp.toString(16), hex(clean.normalizeString(c)), hex(strip.normalizeString(c)), hex(lower.normalizeString(c)),
    hex(accents.normalizeString(c)), ...forms.map((f) => hex(f.normalizeString(c))),
    pieces(punct, c), pieces(wsplit, c), pieces(digits, c), pieces(words, c)].join('\t'));
  if (out.length >= 65536) { process.stdout.write(out.join('\n') + '\n'); out.length = 0; }
}
process.stdout.write(out.join('\n') + '\n');
