// The requests of the parity check, per test model: short texts, accents and CJK, and long
// texts that make three or more windows of 126 tokens.
'use strict'

const SHORT = 'Ada Lovelace wrote the first program in London.'
const ACCENTS = 'Zoë Müller visited São Paulo, then 東京 and 北京大学 with François — café naïve 😀 Ålborg.'
const BLANKS = '   Grace Hopper  \t at Yale \n  '
// Characters outside the BMP: one character each, two UTF-16 units, four bytes.
const EMOJI = '🎉🎉🎉 The committee in Stockholm awarded the prize, and newspapers in Berlin, Rome and Madrid reported it.'

const STORY = [
  'Marie Curie moved from Warsaw to Paris in 1891 and studied physics at the Sorbonne.',
  'Alan Turing worked at Bletchley Park during the war, then in Manchester on early computers.',
  'The committee in Stockholm awarded the prize, and newspapers in Berlin, Rome and Madrid reported it.',
  'Grace Hopper wrote compilers for the UNIVAC, and the Navy kept asking her to stay.',
  'Émile Zola défendit Dreyfus à Paris; São Tomé, Zürich and Kraków appear on old maps too.',
  'In 東京 and 大阪 the trains run on time, said Hiroshi Tanaka of Osaka University.',
]
// About 90 tokens per round: four rounds give three windows and part of a fourth.
const LONG = Array.from({ length: 4 }, (_, i) => STORY.map((s) => s.replace('1891', String(1891 + i))).join(' ')).join(' ')

const TEXTS = [
  ['short', SHORT],
  ['accents', ACCENTS],
  ['blanks', BLANKS],
  ['emoji', EMOJI],
  ['long', LONG],
]

const QUESTION = 'Where did Marie Curie study physics?'

function texts(route) {
  return TEXTS.map(([name, text]) => ({ name, route, request: { text } }))
}

const CASES = {
  'bert-tiny': [...texts('/embeddings'), ...texts('/sentence-transformers')],
  'sequence-classification': texts('/sequence-classification'),
  'cross-encoder': [
    { name: 'short', route: '/cross-encoding', request: { text: 'who wrote the first program?', document: SHORT } },
    { name: 'accents', route: '/cross-encoding', request: { text: 'Où est São Paulo?', document: ACCENTS } },
    { name: 'long document', route: '/cross-encoding', request: { text: QUESTION, document: LONG } },
    { name: 'long both', route: '/cross-encoding', request: { text: LONG, document: STORY.join(' ') + ' ' + LONG } },
  ],
  'token-classification': texts('/token-classification'),
  // Random weights: questions picked so that the end is never more than one token before the
  // start; 'empty' has the end exactly one before it.
  'question-answering': [
    { name: 'empty', route: '/question-answering', request: { question: 'Who wrote the first program?', context: SHORT } },
    { name: 'short', route: '/question-answering', request: { question: 'Which cities did Zoë visit?', context: SHORT } },
    { name: 'accents', route: '/question-answering', request: { question: 'Which cities did Zoë visit?', context: ACCENTS } },
    { name: 'long context', route: '/question-answering', request: { question: QUESTION, context: LONG } },
    { name: 'long context 2', route: '/question-answering', request: { question: 'What city?', context: LONG } },
  ],
}

module.exports = { CASES }
