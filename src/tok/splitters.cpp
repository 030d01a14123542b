/*
 * Cuts text into pieces in two ways: at a single delimiter character, or where the Unicode script
 * changes. For scripts, pre_tokenize() asks script_of() about each character; that applies a few
 * merging rules on top of raw_script(), which finds the script by trying Oniguruma's properties
 * one after another and remembers the answer. A script is represented by its index in kScripts,
 * and script_table() translates each index to the library's property number once. The table and
 * the cache are shared by all threads for the life of the process.
 */
#include "src/tok/splitters.h"

#include <oniguruma.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "src/tok/json_util.h"
#include "src/tok/unicode.h"

namespace tavrin::tok {

// The delimiter is one code point, not one byte: a character stored as three bytes passes, while
// "ab" and an empty string do not. Validity is tested before counting, so next_char() below
// decodes a well-formed character.
PreTokenizerPtr CharDelimiterSplit::from_json(const nlohmann::json& j, const std::string& what) {
  json::check_keys(j, what, {"type", "delimiter"});
  const std::string d = json::get_string(j, what, "delimiter");
  if (d.empty() || !unicode::is_valid_utf8(d) || unicode::count_chars(d) != 1) {
    json::fail(what, "field 'delimiter' must be one character");
  }
  std::size_t i = 0;
  return std::make_unique<CharDelimiterSplit>(unicode::next_char(d, i));
}

void CharDelimiterSplit::pre_tokenize(PreTokenizedString& s) const {
  const char32_t d = delimiter_;
  s.split_on(CharPattern([d](char32_t c) { return c == d; }), SplitBehavior::Removed);
}

namespace {

// Script properties as Oniguruma knows them (its Unicode tables are the regex ones).
constexpr const char* kScripts[] = {"Adlam",
                                    "Ahom",
                                    "Anatolian_Hieroglyphs",
                                    "Arabic",
                                    "Armenian",
                                    "Avestan",
                                    "Balinese",
                                    "Bamum",
                                    "Bassa_Vah",
                                    "Batak",
                                    "Bengali",
                                    "Bhaiksuki",
                                    "Bopomofo",
                                    "Brahmi",
                                    "Braille",
                                    "Buginese",
                                    "Buhid",
                                    "Canadian_Aboriginal",
                                    "Carian",
                                    "Caucasian_Albanian",
                                    "Chakma",
                                    "Cham",
                                    "Cherokee",
                                    "Chorasmian",
                                    "Common",
                                    "Coptic",
                                    "Cuneiform",
                                    "Cypriot",
                                    "Cypro_Minoan",
                                    "Cyrillic",
                                    "Deseret",
                                    "Devanagari",
                                    "Dives_Akuru",
                                    "Dogra",
                                    "Duployan",
                                    "Egyptian_Hieroglyphs",
                                    "Elbasan",
                                    "Elymaic",
                                    "Ethiopic",
                                    "Georgian",
                                    "Glagolitic",
                                    "Gothic",
                                    "Grantha",
                                    "Greek",
                                    "Gujarati",
                                    "Gunjala_Gondi",
                                    "Gurmukhi",
                                    "Han",
                                    "Hangul",
                                    "Hanifi_Rohingya",
                                    "Hanunoo",
                                    "Hatran",
                                    "Hebrew",
                                    "Hiragana",
                                    "Imperial_Aramaic",
                                    "Inherited",
                                    "Inscriptional_Pahlavi",
                                    "Inscriptional_Parthian",
                                    "Javanese",
                                    "Kaithi",
                                    "Kannada",
                                    "Katakana",
                                    "Kawi",
                                    "Kayah_Li",
                                    "Kharoshthi",
                                    "Khitan_Small_Script",
                                    "Khmer",
                                    "Khojki",
                                    "Khudawadi",
                                    "Lao",
                                    "Latin",
                                    "Lepcha",
                                    "Limbu",
                                    "Linear_A",
                                    "Linear_B",
                                    "Lisu",
                                    "Lycian",
                                    "Lydian",
                                    "Mahajani",
                                    "Makasar",
                                    "Malayalam",
                                    "Mandaic",
                                    "Manichaean",
                                    "Marchen",
                                    "Masaram_Gondi",
                                    "Medefaidrin",
                                    "Meetei_Mayek",
                                    "Mende_Kikakui",
                                    "Meroitic_Cursive",
                                    "Meroitic_Hieroglyphs",
                                    "Miao",
                                    "Modi",
                                    "Mongolian",
                                    "Mro",
                                    "Multani",
                                    "Myanmar",
                                    "Nabataean",
                                    "Nag_Mundari",
                                    "Nandinagari",
                                    "New_Tai_Lue",
                                    "Newa",
                                    "Nko",
                                    "Nushu",
                                    "Nyiakeng_Puachue_Hmong",
                                    "Ogham",
                                    "Ol_Chiki",
                                    "Old_Hungarian",
                                    "Old_Italic",
                                    "Old_North_Arabian",
                                    "Old_Permic",
                                    "Old_Persian",
                                    "Old_Sogdian",
                                    "Old_South_Arabian",
                                    "Old_Turkic",
                                    "Old_Uyghur",
                                    "Oriya",
                                    "Osage",
                                    "Osmanya",
                                    "Pahawh_Hmong",
                                    "Palmyrene",
                                    "Pau_Cin_Hau",
                                    "Phags_Pa",
                                    "Phoenician",
                                    "Psalter_Pahlavi",
                                    "Rejang",
                                    "Runic",
                                    "Samaritan",
                                    "Saurashtra",
                                    "Sharada",
                                    "Shavian",
                                    "Siddham",
                                    "SignWriting",
                                    "Sinhala",
                                    "Sogdian",
                                    "Sora_Sompeng",
                                    "Soyombo",
                                    "Sundanese",
                                    "Syloti_Nagri",
                                    "Syriac",
                                    "Tagalog",
                                    "Tagbanwa",
                                    "Tai_Le",
                                    "Tai_Tham",
                                    "Tai_Viet",
                                    "Takri",
                                    "Tamil",
                                    "Tangsa",
                                    "Tangut",
                                    "Telugu",
                                    "Thaana",
                                    "Thai",
                                    "Tibetan",
                                    "Tifinagh",
                                    "Tirhuta",
                                    "Toto",
                                    "Ugaritic",
                                    "Vai",
                                    "Vithkuqi",
                                    "Wancho",
                                    "Warang_Citi",
                                    "Yezidi",
                                    "Yi",
                                    "Zanabazar_Square"};
// Script numbers run from 0 to kScriptCount - 1 in the order of the list, so Adlam is 0 and Ahom
// is 1.
constexpr int kScriptCount = static_cast<int>(sizeof kScripts / sizeof kScripts[0]);
// One past the last index, for characters that no listed script claims; it must not be used to
// index kScripts.
constexpr int kUnknownScript = kScriptCount;

// ctypes runs parallel to kScripts. An entry without a value is a name that the linked Oniguruma
// does not know, and han is the index of "Han", the number that several scripts are merged into.
struct ScriptTable {
  std::vector<std::optional<OnigCtype>> ctypes;
  int han = -1;
};

// The function-local static is built on the first call, and C++ makes other threads wait until it
// is complete, so readers see a finished table that no longer changes.
const ScriptTable& script_table() {
  static const ScriptTable table = [] {
    // Script lookups can run before any Regex has been constructed, so the library is set up here
    // as well.
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    ScriptTable t;
    for (int k = 0; k < kScriptCount; ++k) {
      auto* name = reinterpret_cast<OnigUChar*>(const_cast<char*>(kScripts[k]));
      const int ctype = ONIG_ENCODING_UTF8->property_name_to_ctype(ONIG_ENCODING_UTF8, name,
                                                                   name + std::strlen(kScripts[k]));
      // A negative result means an unknown name. It still takes a slot, because leaving it out
      // would shift every later index away from kScripts.
      t.ctypes.push_back(ctype >= 0 ? std::optional<OnigCtype>(static_cast<OnigCtype>(ctype)) : std::nullopt);
      if (std::strcmp(kScripts[k], "Han") == 0) t.han = k;
    }
    return t;
  }();
  return table;
}

// Returns the first listed script that contains c, or kUnknownScript. A first lookup may test the
// whole list, one property check per script, so the result is cached per code point.
int raw_script(char32_t c) {
  // Filled on first use per character; 0 means not looked up yet.
  static std::array<std::atomic<std::uint8_t>, 0x110000> cache{};
  // Code points end at 0x10FFFF, so anything above would read past the cache.
  if (c >= cache.size()) return kUnknownScript;
  // Relaxed order is enough: an entry stands alone and publishes no other data, and threads that
  // race on a character compute and store the same value.
  const std::uint8_t known = cache[c].load(std::memory_order_relaxed);
  if (known != 0) return known - 1;
  const ScriptTable& t = script_table();
  int found = kUnknownScript;
  for (int k = 0; k < kScriptCount; ++k) {
    if (t.ctypes[static_cast<std::size_t>(k)] &&
        ONIG_ENCODING_UTF8->is_code_ctype(c, *t.ctypes[static_cast<std::size_t>(k)])) {
      found = k;
      break;
    }
  }
  // The index is stored plus one to keep 0 free: Adlam is kept as 1 and read back as 0. Characters
  // without a script are cached too, as kScriptCount + 1, so that number has to stay within 255 if
  // the list grows.
  cache[c].store(static_cast<std::uint8_t>(found + 1), std::memory_order_relaxed);
  return found;
}

}  // namespace

// Adjusts the raw script for splitting. A space fits any script and so causes no cut; Hiragana,
// Katakana and Hangul count as Han, so mixed Japanese text such as "漢字かな" stays in one piece.
// Other characters keep their own number, and ASCII digits fall under Common, which does cut:
// "ab1" becomes "ab" and "1".
int script_of(char32_t c) {
  if (c == ' ') return kAnyScript;
  // Unicode files this character under Common, so without this line a word like "ラーメン" would be
  // cut around it.
  if (c == 0x30FC) return script_table().han;  // the prolonged sound mark goes with Han
  const int s = raw_script(c);
  // The -2 stands for no index, so the name lookup below is skipped for kUnknownScript, which lies
  // past the end of kScripts.
  const int k = s < kScriptCount ? s : -2;
  if (k >= 0) {
    const char* name = kScripts[k];
    if (std::strcmp(name, "Hiragana") == 0 || std::strcmp(name, "Katakana") == 0 || std::strcmp(name, "Hangul") == 0) {
      return script_table().han;
    }
  }
  return s;
}

PreTokenizerPtr UnicodeScriptsPreTokenizer::from_json(const nlohmann::json& j, const std::string& what) {
  json::check_keys(j, what, {"type"});
  return std::make_unique<UnicodeScriptsPreTokenizer>();
}

void UnicodeScriptsPreTokenizer::pre_tokenize(PreTokenizedString& s) const {
  s.split([](std::size_t, NormalizedString&& piece, std::vector<Split>& out) {
    // Cut before each character whose script differs from the last one seen; text
    // before the first cut (leading spaces) is not kept, as in the reference.
    const std::string& text = piece.get();
    // Holds the byte offset where each output piece starts, then the text's length as a closing
    // bound. For "ab 世界1" it becomes 0, 3, 9, 10, giving "ab ", "世界" and "1": the space stays with
    // the piece before it, and each Han character here takes three bytes.
    std::vector<std::size_t> cuts;
    std::optional<int> last;
    for (std::size_t i = 0; i < text.size();) {
      // next_char() moves i past the character, so its first byte is remembered for the cut.
      const std::size_t start = i;
      const int script = script_of(unicode::next_char(text, i));
      // last is empty until the first non-space character, and an empty optional differs from any
      // number, so that character always cuts, even at offset 0.
      if (script != kAnyScript && last != kAnyScript && last != script) cuts.push_back(start);
      // Spaces leave last alone, so "ab cd" stays whole: c is compared with b, not with the space.
      if (script != kAnyScript) last = script;
    }
    // With only spaces, or no text, this is the sole entry and the loop emits nothing.
    cuts.push_back(text.size());
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      out.push_back({piece.slice(cuts[k], cuts[k + 1]), std::nullopt});
    }
  });
}

}  // namespace tavrin::tok
