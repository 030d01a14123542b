#!/usr/bin/python3
"""Writes tests/tok_parity/corpus.jsonl, the text corpus of the tokenizer parity tests.

Deterministic: running it again gives the same file. Lines are {"text": T},
{"text": T, "pair": P}, or deliberately malformed lines the tool must answer
with {"error": ...}.
"""
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

SINGLE = [
    # plain English, punctuation, casing
    "Hello world!",
    "The quick brown fox jumps over the lazy dog.",
    "HELLO, World... how ARE you?!? I'm fine -- thanks :)",
    "e-mail me at john.doe+test@example.com or visit https://example.org/a/b?c=d&e=f#g",
    "Prices: $3.50, €4,99, £10, ¥1000 — 50% off!!!",
    "def f(x):\n    return x**2 + 3*x - 1  # comment",
    '<div class="note">Hi &amp; bye</div> {"key": [1, 2.5, null]}',
    "unbelievably antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
    "a",
    "",
    " ",
    "   \t\n  ",
    "!",
    "...",
    # leading, trailing and repeated white space
    " leading space",
    "  two leading spaces",
    "trailing space ",
    "trailing spaces    ",
    "many     inner      spaces",
    "\tTabbed\ttext\t",
    "line one\nline two\r\nline three\rline four",
    "\n\nleading newlines",
    "mixed \t \n white \u00a0 space",
    # contractions in every case
    "it's don't we're I've I'm we'll he'd",
    "IT'S DON'T WE'RE I'VE I'M WE'LL HE'D",
    "It'S Don'T We'Re I'Ve I'M We'Ll He'D",
    "'s 't 're 've 'm 'll 'd 'S 'T 'RE 'VE 'M 'LL 'D",
    "rock'n'roll o'clock y'all ma'am 'quoted' ''double''",
    "it\u2019s curly \u2018quotes\u2019 and \u201cdouble\u201d",
    # digits
    "1 12 123 1234 12345 123456 1234567890",
    "3.14159 2,718 1e-10 0x1F 007 -42 +17",
    "Call 555-0100 on 2024-02-29 at 23:59:59.",
    "\u0663\u0664\u0665 (Arabic-Indic) \uff11\uff12\uff13 (fullwidth) \u2460\u2461\u2462 \u2167 \u00bd \u00b2",
    "a1b2c3 abc123def 123abc",
    # European scripts, accents, casing edge cases
    "Grüße aus München! Straße, Maß, Fußball. ẞ",
    "Ça va? Où est l'hôtel? Élève, naïve, cœur, æther.",
    "¿Dónde está la biblioteca? ¡Olé! Señor Núñez.",
    "İstanbul ıIiİ TÜRKÇE türkçe",
    "Ελληνικά: Καλημέρα κόσμε, ΣΊΣΥΦΟΣ σίσυφος",
    "Русский текст: Съешь же ещё этих мягких французских булок.",
    "Українська: Ґанок, їжак, єдність.",
    "Tiếng Việt có dấu: Nguyễn Thị Minh Khai, người, được.",
    "Polski: Zażółć gęślą jaźń. Čeština: Příliš žluťoučký kůň.",
    # right to left, Indic, Southeast Asian
    "العربية: مرحبا بالعالم! كيف حالك؟",
    "עברית: שלום עולם, מה שלומך?",
    "हिन्दी: नमस्ते दुनिया, क्या हाल है?",
    "বাংলা: আমি বাংলায় গান গাই।",
    "தமிழ்: வணக்கம் உலகம்",
    "ภาษาไทย: สวัสดีชาวโลก ไม่มีช่องว่างระหว่างคำ",
    "ພາສາລາວ ແລະ ខ្មែរ និង မြန်မာ",
    # CJK
    "中文：你好，世界！我爱北京天安门。",
    "繁體中文：臺灣的夜市很熱鬧。",
    "日本語：こんにちは世界。カタカナとひらがなと漢字。",
    "한국어: 안녕하세요 세계! 한글은 아름답습니다.",
    "ｶﾀｶﾅ ＡＢＣ ａｂｃ　全角スペース",
    "mixed中文and English混合text 123号",
    "𠀀𠀁𪚥 rare ideographs",
    # emoji and symbols
    "I love pizza 🍕🍕🍕!",
    "😀😃😄😁 🙈🙉🙊",
    "👨‍👩‍👧‍👦 family, 👍🏽 thumbs, 🇫🇷🇯🇵 flags, 1️⃣ keycap",
    "🏳️‍🌈 ❤️ ✨ ☕ ⚽ ♥ ☺",
    "math: ∀x∈ℝ, x² ≥ 0; ∑ᵢ aᵢ ≠ ∞ ≈ π ± √2",
    "𝐁𝐨𝐥𝐝 𝑖𝑡𝑎𝑙𝑖𝑐 𝔉𝔯𝔞𝔨𝔱𝔲𝔯 𝟙𝟚𝟛 𝄞 ﬁne ﬂow Ⅻ ㍿",
    "→ ← ↑ ↓ • · … ‰ † ‡ § ¶ © ® ™",
    # combining marks
    "e\u0301 a\u0300 o\u0308 n\u0303 (decomposed) vs é à ö ñ (composed)",
    "Z\u0351\u0343\u0344a\u0350\u0357l\u033fg\u0346o\u0358 text",
    "\u0301 leading combining mark",
    "a\u0301\u0302\u0303\u0304\u0305\u0306\u0307 stacked",
    # control and zero-width characters
    "zero\u200bwidth\u200cjoin\u200dchars\u2060here\ufeff",
    "\ufeffBOM at start",
    "ctrl\x00null\x07bell\x1besc\x7fdel\x08bs",
    "next\u0085line, line\u2028sep, para\u2029sep",
    "soft\u00adhyphen and\u180emongolian",
    "odd\u2003em\u2002en\u2009thin\u3000ideo\u1680ogham\u202fnarrow spaces",
    "bidi \u202ehidden\u202c marks \u200e\u200f",
    "private use \ue000\uf8ff and \U000f0000",
    # added-token strings inside text
    "[CLS] at start [SEP] in the middle [MASK] and [PAD] [UNK]",
    "no spaces[SEP]between[MASK]tokens",
    "lowercase [sep] [cls] and partial [SEP and SEP] [[SEP]]",
    "<s> roberta </s> <mask> <pad> <unk> tokens",
    "text<mask>glued and <mask> spaced and  <mask>  double",
    "gpt <|endoftext|> marker<|endoftext|>glued <|endoftext",
    "<|startoftext|>clip markers<|endoftext|>",
    "t5 <extra_id_0> sentinel <extra_id_1><extra_id_99> and <extra_id_100>",
    "phi <|user|> hi <|end|><|assistant|> hello <|system|>",
    "</s></s></s>",
    # unknown bytes and odd characters for byte-level and byte-fallback models
    "\U0001f9ec\U0001fae0 \U0001f6f8 newer emoji",
    "Ꭰ Ꮳ Ᏼ Cherokee, ᚠᚢᚦ runes, 𐌰𐌱 Gothic",
    "\u2800\u2801 braille \u0f00 tibetan \u1800 mongolian",
    "ǅ ǈ ǋ titlecase digraphs, ŉ, ΐ, ﬀ",
    # long words
    "a" * 300,
    "supercalifragilisticexpialidocious" * 5,
    "x" * 99 + " " + "y" * 100 + " " + "z" * 101,
    "Donaudampfschifffahrtselektrizitätenhauptbetriebswerkbauunterbeamtengesellschaft",
    "ab" * 64 + " 😀" * 20,
    "-" * 50 + "=" * 50,
    "日本語の文章は単語の間に空白がありませんので長い一続きになります" * 3,
]


def long_english():
    words = ("the server reads a tokenizer file and cuts long texts into windows that each fit "
             "the model, keeping every offset pointing back into the original text; numbers like "
             "3.14, 2024 and 1,000,000 appear, as do names such as O'Brien, McDonald's and "
             "São Paulo.").split(" ")
    rnd = random.Random(7)
    out = []
    for i in range(420):
        w = rnd.choice(words)
        out.append(w.capitalize() if i % 17 == 0 else w)
        if i % 29 == 28:
            out[-1] += "."
    return " ".join(out)


def long_multilingual():
    parts = [
        "Die Grundrechte gelten für alle Menschen.",
        "Les droits de l'homme sont universels.",
        "Права человека универсальны.",
        "人権は普遍的である。",
        "人人生而自由，在尊严和权利上一律平等。",
        "모든 인간은 태어날 때부터 자유롭다.",
        "كل الناس يولدون أحراراً متساوين في الكرامة.",
        "सभी मनुष्यों को गौरव और अधिकारों के मामले में जन्मजात स्वतन्त्रता प्राप्त है।",
        "Όλοι οι άνθρωποι γεννιούνται ελεύθεροι.",
        "ทุกคนเกิดมามีอิสระและเสมอภาคกัน 🌍",
    ]
    return " ".join(parts[i % len(parts)] for i in range(40))


def long_emoji_code():
    rnd = random.Random(11)
    pieces = ["🙂", "🚀", "x = [1, 2, 3]", "if (a && b) { return c; }", "\t", "\n", "  ", "naïve",
              "<mask>", "[SEP]", "<|endoftext|>", "'ll", "IT'S", "42", "###", "💯"]
    return "".join(rnd.choice(pieces) + (" " if rnd.random() < 0.6 else "") for _ in range(500))


# Code points from long-assigned blocks, so every Unicode version agrees on their properties.
POOL = (
    [chr(c) for c in range(0x21, 0x7F)] * 3
    + [" "] * 40 + ["\n", "\t", "\r", "\u00a0", "\u3000", "\u2003", "\u200b", "\u200d", "\ufeff", "\x00", "\x1f", "\x85"]
    + [chr(c) for c in range(0xC0, 0x250)]
    + [chr(c) for c in range(0x300, 0x370)]
    + [chr(c) for c in range(0x391, 0x3CA)]
    + [chr(c) for c in range(0x410, 0x450)]
    + [chr(c) for c in range(0x5D0, 0x5EB)]
    + [chr(c) for c in range(0x621, 0x64B)]
    + [chr(c) for c in range(0x905, 0x94E)]
    + [chr(c) for c in range(0xE01, 0xE3B)]
    + [chr(c) for c in range(0x1100, 0x1113)]
    + [chr(c) for c in range(0x2000, 0x206F) if c not in range(0x2065, 0x206A)]
    + [chr(c) for c in range(0x3041, 0x3097)]
    + [chr(c) for c in range(0x4E00, 0x4E80)]
    + [chr(c) for c in range(0xAC00, 0xAC40)]
    + [chr(c) for c in range(0xFF01, 0xFF5F)]
    + [chr(c) for c in range(0x1F600, 0x1F650)]
    + [chr(c) for c in range(0x1D400, 0x1D440)]
    + ["'s", "'T", "'re", "'VE", "'m", "'Ll", "'d", "[SEP]", "<s>", "</s>", "<mask>",
       "<|endoftext|>", "<extra_id_0>", "<unk>", "▁", "##"]
)


def random_texts(n, seed, longest=160):
    rnd = random.Random(seed)
    return ["".join(rnd.choice(POOL) for _ in range(rnd.randint(1, longest))) for _ in range(n)]


PAIRS = [
    ("What is the capital of France?", "Paris is the capital and most populous city of France."),
    ("Who wrote it?", "It was written by O'Brien in 1984; he's said it's his best."),
    ("Wo liegt München?", "München ist die Landeshauptstadt des Freistaates Bayern."),
    ("北京在哪里？", "北京是中华人民共和国的首都。"),
    ("", "An empty question."),
    ("An empty context.", ""),
    ("", ""),
    ("   ", "  spaces  "),
    ("Is [SEP] special?", "Yes, [SEP] and <s> and </s> and <|endoftext|> are special in some files."),
    ("emoji? 😀", "👨‍👩‍👧‍👦 🇫🇷 caf\u00e9 cafe\u0301"),
]


def main():
    lines = [{"text": t} for t in SINGLE]
    lines += [{"text": t} for t in random_texts(24, 1234)]
    lines += [{"text": long_english()}, {"text": long_multilingual()}, {"text": long_emoji_code()}]
    lines += [{"text": q, "pair": c} for q, c in PAIRS]
    # A short question with a long context, and both long: longest_first must cut both.
    lines.append({"text": "What do the windows keep?", "pair": long_english()})
    lines.append({"text": long_multilingual()[:160], "pair": long_english()[:240]})
    lines.append({"text": long_emoji_code()[:700], "pair": "Short context with IT'S and we'll."})
    lines += [{"text": a, "pair": b} for a, b in zip(random_texts(6, 99, 40), random_texts(6, 100, 60))]
    with open(os.path.join(HERE, "corpus.jsonl"), "w", encoding="utf-8") as f:
        for obj in lines:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")
        # Lines the tool must reject with an error line and then go on.
        f.write("this is not json\n")
        f.write('{"pair": "no text"}\n')
        f.write('{"text": 42}\n')
        f.write('{"text": "ok", "pair": 7}\n')
        f.write('["text"]\n')
        f.write('{"text": "after the bad lines, all is well"}\n')


if __name__ == "__main__":
    main()
