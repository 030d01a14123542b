/*
 * Imports export folders built in temporary directories and checks what lands in the target, what
 * is refused, and how names, flags and sentence vector keys are derived. RealExports runs one body
 * over a table of real config files joined with small test models; most other tests start from
 * make_export and alter the folder or the options before calling import_model. Served configs are
 * read back through config_from_file in places, which shows that the server's parser accepts them.
 * Fixtures are found below TAVRIN_SOURCE_DIR or, without it, the working directory.
 */
#include "src/import/import.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lib/errors.h"
#include "src/lib/model_config.h"
#include "src/lib/test_support.h"

namespace tavrin::importer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;

fs::path source_root() {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  return root != nullptr ? fs::path(root) : fs::path(".");
}
fs::path fixture(const std::string& name) { return source_root() / "src" / "import" / "testdata" / name; }
fs::path test_model(const std::string& name) { return source_root() / "tests" / "models" / name; }

// A file that cannot be opened reads as an empty string, so presence has to be checked separately
// where it matters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held and creates missing parent folders. The stream is a temporary, so
// the data is flushed and closed by the end of the statement.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Without an overwrite option copy_file throws when the destination exists, so a file laid out
  // twice shows up as an error.
  fs::copy_file(from, to);
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map. Empty folders leave no trace either, as just regular
  // files are recorded.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = read(entry.path());
  }
  return out;
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// One export to build and what importing it must give. meta, tokenizer and models describe the
// input; the other fields are expectations.
struct ExportCase {
  std::string meta;                           // folder of testdata (a real config.json)
  std::string tokenizer;                      // folder of tests/models whose tokenizer.json is that model's
  std::map<std::string, std::string> models;  // export file name -> tests/models file
  std::string flag;
  std::string name;
  std::string source;                         // "@" stands for the export's absolute path
  std::map<std::string, std::string> linked;  // target file -> export file name
  bool quantized = false;
  std::uint64_t max_position_embeddings = 0;
  std::optional<std::uint64_t> image_size;
};

// gtest finds this by argument type and prints the folder name for a case in place of its raw
// bytes.
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.meta; }

class RealExports : public ::testing::TestWithParam<ExportCase> {};

TEST_P(RealExports, ImportKeepsTheConfigAndServesWithTheSuggestedFlag) {
  const ExportCase& c = GetParam();
  TempDir tmp;
  // The folder is named after the case, since a config that names no model gets the folder's name,
  // as clip-vit-b16 does.
  const fs::path exported = tmp.path() / c.meta;
  fs::create_directories(exported);
  fs::copy(fixture(c.meta), exported, fs::copy_options::recursive);
  // The tokenizer comes from a test model, as the fixture folder holds none: copy_into would throw
  // on an existing file.
  copy_into(test_model(c.tokenizer) / "tokenizer.json", exported / "tokenizer.json");
  for (const auto& [name, from] : c.models) copy_into(test_model(from), exported / name);
  const fs::path target = tmp.path() / "served";

  std::vector<std::string> lines;
  // copy is left out of the braces and stays false, so files are hard linked where the file system
  // allows it.
  const ImportResult result = import_model({exported, target, std::nullopt, std::nullopt},
                                           [&](const FileAction& a) { lines.push_back(describe(a)); });

  EXPECT_EQ(result.pipeline_flag, c.flag);
  EXPECT_EQ(result.quantized, c.quantized);
  std::vector<std::string> args = {"--model", target.string()};
  if (!c.flag.empty()) args.emplace_back(c.flag);
  if (c.quantized) args.emplace_back("--quantized");
  EXPECT_EQ(result.serve_arguments, args);

  // One line per file; model files are hard links to the export's.
  ASSERT_EQ(lines.size(), c.linked.size() + 2);
  // The reports come in plan order: the tokenizer first, then the models, config.json last. The 2
  // in the count stands for the first and the last, which linked does not list.
  EXPECT_EQ(lines.front(), "tokenizer.json: linked from " + (exported / "tokenizer.json").string());
  EXPECT_EQ(lines.back(), "config.json: written");
  for (const auto& [to, from] : c.linked) {
    // The same file, not just the same bytes, which tells a link from a copy.
    EXPECT_TRUE(fs::equivalent(target / to, exported / from)) << to;
    EXPECT_NE(std::find(lines.begin(), lines.end(), to + ": linked from " + (exported / from).string()), lines.end())
        << to;
  }
  std::set<std::string> files;
  // Listing the folder also catches leftovers such as a temporary file or a model that was not
  // expected.
  for (const auto& entry : fs::directory_iterator(target)) files.insert(entry.path().filename().string());
  std::set<std::string> expected = {"config.json", "tokenizer.json"};
  for (const auto& [to, from] : c.linked) expected.insert(to);
  EXPECT_EQ(files, expected);

  // Every original key in its order and with its value; the additions after them.
  const Json original = Json::parse(read(exported / "config.json"));
  const Json written = Json::parse(read(target / "config.json"));
  std::vector<std::string> kept;
  // Added keys are dropped before comparing, so this checks that the original ones are all there
  // and still in their relative order.
  for (const auto& k : keys(written)) {
    if (original.contains(k)) kept.push_back(k);
  }
  EXPECT_EQ(kept, keys(original));
  for (const auto& [k, v] : original.items()) {
    // A string name is not compared here but below, as config.name; a name of another type has to
    // survive unchanged.
    if (k != "name" || !v.is_string()) {
      EXPECT_EQ(written[k], v) << k;
    }
  }

  // The server reads it as it stands.
  const ModelConfig config = config_from_file((target / "config.json").string());
  EXPECT_EQ(config.name, c.name);
  // run_import resolves symbolic links in the source path, so this expects a temporary folder
  // whose path contains none.
  EXPECT_EQ(config.source, c.source == "@" ? exported.string() : c.source);
  EXPECT_EQ(config.max_position_embeddings, c.max_position_embeddings);
  EXPECT_EQ(config.image_size, c.image_size);
  if (original.contains("id2label")) {
    ASSERT_TRUE(config.labels.has_value());
    EXPECT_EQ(config.labels->size(), original["id2label"].size());
  }
}

// The graphs come from small test models and need not match the config beside them, as run_import
// picks them by file name. The expected lines follow from linked: minilm-l6 links two models, so
// four files are reported. tinyroberta-squad2 has no optimized graph, only model_int8.onnx, so
// quantized is true and the arguments end in --quantized. clip-vit-b16 has one file per tower and
// no optimized one; its visual file counts as the main model, so quantized stays false.
INSTANTIATE_TEST_SUITE_P(
    Import, RealExports,
    ::testing::Values(
        // sentence-transformers export: modules.json beside an optimum onnx/ folder.
        ExportCase{"minilm-l6",
                   "bert-tiny",
                   {{"onnx/model.onnx", "bert-tiny/model-optimized.onnx"},
                    {"onnx/model_quantized.onnx", "sequence-classification/model-optimized.onnx"}},
                   "--sentence-transformers",
                   "nreimers/MiniLM-L6-H384-uncased",
                   "https://huggingface.co/nreimers/MiniLM-L6-H384-uncased",
                   {{"model-optimized.onnx", "onnx/model.onnx"}, {"model-quantized.onnx", "onnx/model_quantized.onnx"}},
                   false,
                   512,
                   std::nullopt},
        ExportCase{"bert-base-ner-conll03",
                   "token-classification",
                   {{"model.onnx", "token-classification/model-optimized.onnx"}},
                   "--token-classification",
                   "dslim/bert-base-NER",
                   "https://huggingface.co/dslim/bert-base-NER",
                   {{"model-optimized.onnx", "model.onnx"}},
                   false,
                   512,
                   std::nullopt},
        // The optimized graph wins over the plain one; a name that is no owner/model
        // points at the export itself.
        ExportCase{"distilbert-squad",
                   "question-answering-fixed",
                   {{"model.onnx", "question-answering/model-optimized.onnx"},
                    {"model_optimized.onnx", "question-answering-fixed/model-optimized.onnx"}},
                   "--question-answering",
                   "distilbert-base-uncased-distilled-squad",
                   "@",
                   {{"model-optimized.onnx", "model_optimized.onnx"}},
                   false,
                   512,
                   std::nullopt},
        // The author's own "name" stays; a quantized file alone serves with --quantized.
        ExportCase{"tinyroberta-squad2",
                   "question-answering",
                   {{"onnx/model_int8.onnx", "question-answering/model-optimized.onnx"}},
                   "--question-answering",
                   "Roberta",
                   "@",
                   {{"model-quantized.onnx", "onnx/model_int8.onnx"}},
                   true,
                   514,
                   std::nullopt},
        ExportCase{"twitter-roberta-sentiment",
                   "sequence-classification",
                   {{"model.onnx", "sequence-classification/model-optimized.onnx"}},
                   "--sequence-classification",
                   "tweeteval_new/roberta-base-rt-sentiment/",
                   "@",
                   {{"model-optimized.onnx", "model.onnx"}},
                   false,
                   514,
                   std::nullopt},
        ExportCase{"ms-marco-cross-encoder",
                   "cross-encoder-fixed",
                   {{"onnx/model_quint8.onnx", "cross-encoder-fixed/model-optimized.onnx"},
                    {"onnx/model.onnx", "cross-encoder/model-optimized.onnx"}},
                   "--sequence-classification",
                   "cross-encoder/ms-marco-MiniLM-L-6-v2",
                   "https://huggingface.co/cross-encoder/ms-marco-MiniLM-L-6-v2",
                   {{"model-optimized.onnx", "onnx/model.onnx"}, {"model-quantized.onnx", "onnx/model_quint8.onnx"}},
                   false,
                   512,
                   std::nullopt},
        // CLIP: both sizes only in the nested configs, one file per tower.
        ExportCase{"clip-vit-b16",
                   "visual-image",
                   {{"onnx/vision_model.onnx", "visual-image/model-visual.onnx"},
                    {"onnx/text_model.onnx", "visual-text/model-visual.onnx"}},
                   "--visual",
                   "clip-vit-b16",
                   "@",
                   {{"model-visual.onnx", "onnx/vision_model.onnx"},
                    {"model-visual-text.onnx", "onnx/text_model.onnx"}},
                   false,
                   77,
                   224},
        // n_positions stands in for max_position_embeddings.
        ExportCase{"gpt2",
                   "bert-tiny",
                   {{"model.onnx", "bert-tiny/model-optimized.onnx"}},
                   "",
                   "gpt2",
                   "@",
                   {{"model-optimized.onnx", "model.onnx"}},
                   false,
                   1024,
                   std::nullopt}),
    [](const ::testing::TestParamInfo<ExportCase>& param_info) {
      // Test names may hold only letters, digits and underscores, so minilm-l6 runs as minilm_l6.
      std::string n = param_info.param.meta;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// A plain export folder with the uncased tokenizer and one model.
fs::path make_export(const fs::path& dir, const std::string& meta = "ms-marco-cross-encoder") {
  // Copies config.json alone, without the fixture's other files, so a sentence-transformers
  // fixture arrives here without its modules.json.
  copy_into(fixture(meta) / "config.json", dir / "config.json");
  copy_into(test_model("bert-tiny") / "tokenizer.json", dir / "tokenizer.json");
  copy_into(test_model("bert-tiny") / "model-optimized.onnx", dir / "model.onnx");
  return dir;
}

TEST(Import, NameAndSourceOptions) {
  struct Case {
    std::optional<std::string> name, source;
    std::string want_name, want_source;
  } cases[] = {
      {"acme/tiny-bert", std::nullopt, "acme/tiny-bert", "https://huggingface.co/acme/tiny-bert"},
      {"acme/tiny-bert", "https://example.org/card", "acme/tiny-bert", "https://example.org/card"},
      {"my model", std::nullopt, "my model", "@"},
      {"../a/b", std::nullopt, "../a/b", "@"},
      {"a/b/c", std::nullopt, "a/b/c", "@"},
      {std::nullopt, "file:///models/card.md", "cross-encoder/ms-marco-MiniLM-L-6-v2", "file:///models/card.md"},
  };
  for (const auto& c : cases) {
    // A fresh target for each case: a second import with another name would give a different
    // config.json and be refused.
    TempDir tmp;
    const auto exported = make_export(tmp.path() / "export");
    import_model({exported, tmp.path() / "out", c.name, c.source});
    const Json written = Json::parse(read(tmp.path() / "out" / "config.json"));
    EXPECT_EQ(written["name"], c.want_name);
    // The source follows the name when not given: acme/tiny-bert has the form owner/model and gets
    // a Hub address, while ../a/b and a/b/c do not and fall back to the folder. The name itself is
    // kept in either case.
    EXPECT_EQ(written["source"], c.want_source == "@" ? exported.string() : c.want_source) << c.want_name;
  }
}

TEST(Import, FolderNameWhenNothingElseNamesTheModel) {
  TempDir tmp;
  // This config gives no name to use, which leaves the folder's name as the last resort.
  const auto exported = make_export(tmp.path() / "my-export", "clip-vit-b16");
  // One model with both towers serves the visual pipeline.
  const auto result = import_model({exported, tmp.path() / "out", std::nullopt, std::nullopt});
  EXPECT_EQ(result.pipeline_flag, "--visual");
  EXPECT_TRUE(fs::equivalent(tmp.path() / "out" / "model-visual.onnx", exported / "model.onnx"));
  // The file was taken over as the visual model and is not laid out a second time under its usual
  // name.
  EXPECT_FALSE(fs::exists(tmp.path() / "out" / "model-optimized.onnx"));
  const Json written = Json::parse(read(tmp.path() / "out" / "config.json"));
  EXPECT_EQ(written["name"], "my-export");
  EXPECT_EQ(written["source"], exported.string());
}

TEST(Import, RefusesWithoutChangingTheTarget) {
  struct Case {
    std::string what;
    // Breaks a complete export in one way, so that the message belongs to that one cause.
    std::function<void(const fs::path&)> spoil;
    std::string message;
  } cases[] = {
      {"no tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "has no tokenizer.json"},
      {"no config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "has no config.json"},
      {"no model", [](const fs::path& d) { fs::remove(d / "model.onnx"); }, "has no model file"},
      {"tokenizer is a folder",
       [](const fs::path& d) {
         // The name exists but is a folder; is_file asks for a regular file, so it counts as
         // missing.
         fs::remove(d / "tokenizer.json");
         fs::create_directory(d / "tokenizer.json");
       },
       "has no tokenizer.json"},
      {"config not JSON", [](const fs::path& d) { write(d / "config.json", "{\"architectures\": [}"); },
       "config.json is not valid JSON"},
      {"config not an object", [](const fs::path& d) { write(d / "config.json", "[1, 2]"); },
       "does not hold a JSON object"},
      {"no architectures",
       [](const fs::path& d) {
         fs::copy_file(fixture("roberta-base-legacy-config") / "config.json", d / "config.json",
                       fs::copy_options::overwrite_existing);
       },
       "cannot be served: missing field `architectures`"},
      {"no length anywhere",
       [](const fs::path& d) { write(d / "config.json", R"({"architectures": ["BertModel"], "model_type": "bert"})"); },
       "missing field `max_position_embeddings`"},
      {"negative length",
       [](const fs::path& d) {
         // Valid JSON, so it gets past the first parse; the test asks only that the message names
         // the field.
         write(d / "config.json",
               R"({"architectures": ["BertModel"], "model_type": "bert", "max_position_embeddings": -1})");
       },
       "max_position_embeddings"},
      {"vision tower only for a text model",
       [](const fs::path& d) { fs::rename(d / "model.onnx", d / "vision_model.onnx"); },
       "no model file that the sequence-classification pipeline runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto exported = make_export(tmp.path() / "export");
    c.spoil(exported);
    try {
      import_model({exported, tmp.path() / "out", std::nullopt, std::nullopt});
      ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // The folder is created only after the checks have passed, so these refusals leave not even an
    // empty one.
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  }
  TempDir tmp;
  EXPECT_THROW(import_model({tmp.path() / "missing", tmp.path() / "out", std::nullopt, std::nullopt}), ImportError);
  const auto exported = make_export(tmp.path() / "export");
  // Used twice as an obstacle: first as the target itself, then as the parent of the target, where
  // creating a folder below a file fails with a file system error that import_model converts.
  write(tmp.path() / "file", "x");
  EXPECT_THROW(import_model({exported / "config.json", tmp.path() / "out", std::nullopt, std::nullopt}), ImportError);
  EXPECT_THROW(import_model({exported, tmp.path() / "file", std::nullopt, std::nullopt}), ImportError);
  // The file system's own failures come back as refusals too.
  EXPECT_THROW(import_model({exported, tmp.path() / "file" / "sub", std::nullopt, std::nullopt}), ImportError);
}

TEST(Import, NeverReplacesADifferentFile) {
  TempDir tmp;
  const auto exported = make_export(tmp.path() / "export");
  const fs::path out = tmp.path() / "out";
  // config.json is compared as text with what would be written, the other two as files with those
  // of the export, so both branches of matches are covered.
  for (const std::string name : {"config.json", "model-optimized.onnx", "tokenizer.json"}) {
    SCOPED_TRACE(name);
    fs::remove_all(out);
    write(out / name, "someone else's file\n");
    // A name the import does not plan is no conflict; it is here to show that it survives.
    write(out / "notes.txt", "kept\n");
    const auto before = snapshot(out);
    try {
      import_model({exported, out, std::nullopt, std::nullopt});
      ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
      EXPECT_THAT(e.what(), HasSubstr("already holds a different " + name + "; nothing was changed"));
    }
    // Two of the three names were free, yet nothing was added: the conflict is found before the
    // first file is linked.
    EXPECT_EQ(snapshot(out), before);
  }
  // A folder, or a link to the same bytes, is no file of ours either.
  fs::remove_all(out);
  fs::create_directories(out / "model-optimized.onnx");
  EXPECT_THROW(import_model({exported, out, std::nullopt, std::nullopt}), ImportError);
  fs::remove_all(out);
  fs::create_directories(out);
  // The link leads to the very file that would be linked, and is refused all the same because the
  // target is examined without following links.
  fs::create_symlink(exported / "tokenizer.json", out / "tokenizer.json");
  EXPECT_THROW(import_model({exported, out, std::nullopt, std::nullopt}), ImportError);
  EXPECT_FALSE(fs::exists(out / "config.json"));
}

TEST(Import, SecondImportIsANoOp) {
  for (const bool copy_files : {false, true}) {
    SCOPED_TRACE(copy_files ? "copied" : "linked");
    TempDir tmp;
    const auto exported = make_export(tmp.path() / "export");
    const fs::path out = tmp.path() / "out";
    ImportOptions options{exported, out, std::nullopt, std::nullopt, copy_files};
    const auto first = import_model(options);
    // actions follows the plan order, so place 1 is the model, between the tokenizer and
    // config.json.
    EXPECT_EQ(first.actions[1].kind, copy_files ? FileAction::Kind::Copied : FileAction::Kind::Linked);
    EXPECT_EQ(fs::equivalent(out / "model-optimized.onnx", exported / "model.onnx"), !copy_files);
    EXPECT_EQ(read(out / "model-optimized.onnx"), read(exported / "model.onnx"));
    const auto before = snapshot(out);
    struct stat st {};
    ASSERT_EQ(::stat((out / "config.json").c_str(), &st), 0);
    // A rewritten config.json would come from a new temporary file and so have another inode, even
    // with the same bytes.
    const auto inode = st.st_ino;

    // Linked files are recognised as the same file, copied ones by comparing their bytes;
    // config.json is compared with freshly derived text, so the derivation has to give the same
    // text each time.
    const auto second = import_model(options);
    std::vector<std::string> lines;
    for (const auto& a : second.actions) lines.push_back(describe(a));
    EXPECT_THAT(lines,
                ElementsAre("tokenizer.json: unchanged", "model-optimized.onnx: unchanged", "config.json: unchanged"));
    EXPECT_EQ(snapshot(out), before);  // and no temporary file left behind
    ASSERT_EQ(::stat((out / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(second.serve_arguments, first.serve_arguments);
  }
}

TEST(Import, ExternalWeightsKeepTheirName) {
  TempDir tmp;
  const auto exported = make_export(tmp.path() / "export");
  fs::create_directories(exported / "onnx");
  fs::rename(exported / "model.onnx", exported / "onnx" / "model.onnx");
  write(exported / "onnx" / "model.onnx_data", "weights");
  import_model({exported, tmp.path() / "out", std::nullopt, std::nullopt});
  // The graph is renamed to model-optimized.onnx, but a graph refers to external weights by file
  // name, so those stay model.onnx_data and move from onnx/ to the top of the target.
  EXPECT_TRUE(fs::equivalent(tmp.path() / "out" / "model.onnx_data", exported / "onnx" / "model.onnx_data"));
}

// Sentence-transformers export folders as BGE, e5 and Qwen-based embedders lay them out,
// made from the real MiniLM files: the pooling, Normalize and prompt files become our keys.
TEST(Import, SentenceTransformersPoolingAndPrompts) {
  const fs::path meta = source_root() / "src" / "import" / "testdata" / "minilm-l6";
  const Json pooling = Json::parse(read(meta / "1_Pooling" / "config.json"));
  // Builds a sentence-transformers export. An empty modules keeps the real modules.json, and an
  // unset st_config leaves the prompt file out. The Pooling config goes to 1_Pooling whatever
  // modules says.
  const auto layout = [&](const fs::path& dir, const Json& pooling_config, const std::string& modules,
                          const std::optional<std::string>& st_config) {
    make_export(dir, "minilm-l6");
    copy_into(meta / "modules.json", dir / "modules.json");
    if (!modules.empty()) write(dir / "modules.json", modules);
    write(dir / "1_Pooling" / "config.json", pooling_config.dump(2));
    if (st_config) write(dir / "config_sentence_transformers.json", *st_config);
    return dir;
  };
  // Starts from the real MiniLM config, which has the mean mode on. Choosing another mode
  // therefore takes two flags: cls on and mean off.
  const auto with_mode = [&](std::initializer_list<std::pair<const char*, bool>> flags) {
    Json p = pooling;
    for (const auto& [k, v] : flags) p[k] = v;
    return p;
  };
  // Pooling lives in the folder pool, and Normalize is absent, which has to give normalize false.
  const std::string no_normalize =
      R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},)"
      R"({"idx":1,"name":"1","path":"pool","type":"sentence_transformers.models.Pooling"}])";

  struct Case {
    std::string name;
    Json pooling;
    std::string modules;  // empty: the real MiniLM modules.json (with Normalize)
    std::optional<std::string> st_config;
    std::string keys;  // our keys as written into config.json
  };
  // Empty prompts and a null default_prompt_name, as in bge, give no keys, while an empty text
  // inside prompts, as for document in qwen, is kept.
  const Case cases[] = {
      {"minilm", pooling, "", std::nullopt, R"({"pooling":"mean","normalize":true})"},
      {"bge", with_mode({{"pooling_mode_cls_token", true}, {"pooling_mode_mean_tokens", false}}), "",
       R"({"__version__": {"sentence_transformers": "2.2.2"}, "prompts": {}, "default_prompt_name": null})",
       R"({"pooling":"cls","normalize":true})"},
      {"e5", pooling, "", R"({"prompts": {"query": "query: ", "passage": "passage: "}, "default_prompt_name": null})",
       R"({"pooling":"mean","normalize":true,"prompts":{"query":"query: ","passage":"passage: "}})"},
      {"qwen",
       with_mode({{"pooling_mode_lasttoken", true}, {"pooling_mode_mean_tokens", false}, {"include_prompt", true}}), "",
       R"({"prompts": {"query": "Instruct: Given a query, find passages\nQuery:", "document": ""}, "default_prompt_name": "query"})",
       R"({"pooling":"lasttoken","normalize":true,"prompts":{"query":"Instruct: Given a query, find passages\nQuery:",)"
       R"("document":""},"default_prompt_name":"query"})"},
      // The Pooling module in a folder of another name, and no Normalize module.
      {"custom", with_mode({{"pooling_mode_max_tokens", true}, {"pooling_mode_mean_tokens", false}}), no_normalize,
       std::nullopt, R"({"pooling":"max","normalize":false})"},
      // As sentence-transformers 5.7 saves them: the mode by name, modules under new package paths.
      {"named", Json::parse(R"({"embedding_dimension": 384, "pooling_mode": "cls", "include_prompt": true})"),
       R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.base.modules.transformer.Transformer"},)"
       R"({"idx":1,"name":"1","path":"1_Pooling","type":"sentence_transformers.sentence_transformer.modules.pooling.Pooling"},)"
       R"({"idx":2,"name":"2","path":"2_Normalize","type":"sentence_transformers.sentence_transformer.modules.normalize.Normalize"}])",
       std::nullopt, R"({"pooling":"cls","normalize":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path exported = layout(tmp.path() / c.name, c.pooling, c.modules, c.st_config);
    // layout wrote the Pooling config to 1_Pooling; this module list looks for it in pool.
    if (c.name == "custom") fs::rename(exported / "1_Pooling", exported / "pool");
    const Json keys = sentence_vector_keys(exported);
    // Compares the dumped text, so the order of the keys counts as well as their values.
    EXPECT_EQ(keys.dump(), c.keys);
    import_model({exported, tmp.path() / "served", std::nullopt, std::nullopt});
    const ModelConfig config = config_from_file((tmp.path() / "served" / "config.json").string());
    EXPECT_EQ(config.pooling, keys.contains("pooling") ? std::optional<std::string>(keys["pooling"]) : std::nullopt);
    EXPECT_EQ(config.normalize, std::optional<bool>(keys["normalize"].get<bool>()));
    EXPECT_EQ(config.prompts.has_value(), keys.contains("prompts"));
  }

  // A plain export: nothing added, as before.
  TempDir tmp;
  // make_export lays out no modules.json, so there is nothing to derive keys from.
  EXPECT_EQ(sentence_vector_keys(make_export(tmp.path() / "plain")).dump(), "{}");

  // Poolings the server cannot reproduce are refused with the file named.
  const struct {
    Json pooling;
    std::string says;
  } refused[] = {
      {with_mode({{"pooling_mode_cls_token", true}}), "joins several pooling modes (cls, mean)"},
      {with_mode({{"pooling_mode_mean_tokens", false}}), "turns on no pooling mode"},
      {with_mode({{"include_prompt", false}}), "\"include_prompt\": false"},
      {Json::parse(R"({"pooling_mode": ["cls", "max"]})"), "joins several pooling modes (cls, max)"},
      {Json::parse(R"({"pooling_mode": "median"})"), "unknown pooling mode \"median\""},
  };
  // Turning cls on alone leaves mean on as well, hence "cls, mean"; turning mean off alone leaves
  // no mode at all.
  for (const auto& r : refused) {
    TempDir dir;
    const fs::path exported = layout(dir.path() / "export", r.pooling, "", std::nullopt);
    try {
      import_model({exported, dir.path() / "served", std::nullopt, std::nullopt});
      ADD_FAILURE() << r.says;
    } catch (const ImportError& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.says));
      EXPECT_THAT(e.what(), HasSubstr("1_Pooling/config.json"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "served"));
  }
}

TEST(Import, SuggestedFlag) {
  TempDir tmp;
  // This file is enough to make the folder count as a sentence-transformers one, even though it
  // holds an empty object.
  write(tmp.path() / "st" / "config_sentence_transformers.json", "{}");
  // The same BertModel config appears with and without the marker file and gives a flag only with
  // it. Odd values give no flag in place of an error: a list that starts with a number, or a bare
  // string where a list belongs.
  struct Case {
    std::string config;
    fs::path folder;
    std::string flag;
  } cases[] = {
      {R"({"architectures": ["XLMRobertaForSequenceClassification"]})", tmp.path(), "--sequence-classification"},
      {R"({"architectures": ["DistilBertForTokenClassification"]})", tmp.path(), "--token-classification"},
      {R"({"architectures": ["DebertaV2ForQuestionAnswering"]})", tmp.path(), "--question-answering"},
      {R"({"architectures": ["CLIPModel"]})", tmp.path(), "--visual"},
      {R"({"architectures": null, "model_type": "clip"})", tmp.path(), "--visual"},
      {R"({"architectures": ["BertModel"]})", tmp.path() / "st", "--sentence-transformers"},
      {R"({"architectures": ["BertModel"], "name": "sentence-transformers/all-mpnet-base-v2"})", tmp.path(),
       "--sentence-transformers"},
      {R"({"architectures": ["BertModel"]})", tmp.path(), ""},
      {R"({"architectures": [7, "BertForMaskedLM"]})", tmp.path(), ""},
      {R"({"architectures": "BertForQuestionAnswering"})", tmp.path(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(suggested_flag(Json::parse(c.config), c.folder), c.flag) << c.config;
}

TEST(Import, RepositoryNames) {
  // Accepted: one slash between two parts, which may hold letters, digits, dashes, dots and
  // underscores.
  for (const std::string good : {"dslim/bert-base-NER", "a/b", "org_1/model.v2"})
    EXPECT_TRUE(looks_like_repository(good)) << good;
  // Each breaks the owner/model form: a missing or empty part, a third part, a space, or a part
  // that starts with a dot or a dash.
  for (const std::string bad : {"", "gpt2", "/abs/path", "a/b/", "./a", "../a", "a/b/c", "a b/c", "-a/b", "a/"}) {
    EXPECT_FALSE(looks_like_repository(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::importer
