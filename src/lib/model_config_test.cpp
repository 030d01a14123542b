/*
 * Checks that model configuration text becomes the expected record, is refused with a telling
 * message, or prints back in a fixed form. Inputs are mostly built by splicing members into one
 * minimal JSON text, and parse_model_config answers with a variant holding either a record or an
 * error text. Labels take a second step: apply_labels changes the parsed record, using options
 * that parse_model_options reads from the same text. The ConfigFile tests go through
 * config_from_file with a real path, where failure shows as printed text and a StartupExit.
 */
#include "src/lib/model_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/lib/errors.h"

namespace tavrin {
namespace {

// Holds just the required members, so removing one makes the text invalid. The last closing brace
// must end the object, because with() cuts there before it appends members; repeating a key
// through with() therefore yields a duplicate, not a replacement.
const std::string kMinimal =
    R"({"name": "tiny", "architectures": ["BertModel"], "model_type": "bert",
        "max_position_embeddings": 512, "source": "https://example.org/tiny"})";

// kMinimal with extra members spliced in before the closing brace.
std::string with(const std::string& members) { return kMinimal.substr(0, kMinimal.rfind('}')) + ", " + members + "}"; }

// For inputs that must parse. A refusal is recorded as a non-fatal failure together with the
// message and the input, and an empty record is returned so that the calling test can go on to its
// other checks.
ModelConfig parse_ok(const std::string& text) {
  auto result = parse_model_config(text);
  if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << *message << "\n" << text;
  return std::holds_alternative<ModelConfig>(result) ? std::get<ModelConfig>(result) : ModelConfig{};
}

// Text without a dash becomes the outside entity. Otherwise the part before the first dash is the
// flag and the next part is the label, so "B-PER-X" gives "B" and "PER" and the rest is dropped.
// Either part may be empty, and the entity is still marked as one.
TEST(NamedEntity, ParsesFlagAndLabel) {
  const struct {
    std::string text;
    // The four booleans are entity, begin, inside and end, in that order. "U" sets begin just as
    // "B" does, "L" sets end just as "E" does, and "S" sets none of the three positions.
    NamedEntity want;
  } cases[] = {
      {"B-PER", {"B", "PER", true, true, false, false}},
      {"I-PER", {"I", "PER", true, false, true, false}},
      {"E-LOC", {"E", "LOC", true, false, false, true}},
      {"L-LOC", {"L", "LOC", true, false, false, true}},
      {"U-ORG", {"U", "ORG", true, true, false, false}},
      {"S-MISC", {"S", "MISC", true, false, false, false}},
      {"BIE-X", {"BIE", "X", true, true, true, true}},  // substring tests on the whole flag
      {"O", {"O", "Outside", false, false, false, false}},
      {"PER", {"O", "Outside", false, false, false, false}},
      {"Unknown", {"O", "Outside", false, false, false, false}},
      {"B-PER-X", {"B", "PER", true, true, false, false}},
      {"-X", {"", "X", true, false, false, false}},
      {"I-", {"I", "", true, false, true, false}},
  };
  // All labels go through a single parse call, so the loop below also proves that results come
  // back in input order, one for each label.
  std::vector<std::string> labels;
  for (const auto& c : cases) labels.push_back(c.text);
  const auto parsed = NamedEntity::parse(labels);
  // A fatal check, because the loop indexes parsed by the positions of labels and would read past
  // the end of a shorter result.
  ASSERT_EQ(parsed.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(parsed[i], cases[i].want) << labels[i];
}

TEST(ModelConfigParse, AcceptsRequiredKeysIgnoresOthersAndNullMeansAbsent) {
  const ModelConfig minimal = parse_ok(kMinimal);
  EXPECT_EQ(minimal.name, "tiny");
  EXPECT_EQ(minimal.architectures, std::vector<std::string>{"BertModel"});
  EXPECT_EQ(minimal.max_position_embeddings, 512u);
  EXPECT_FALSE(minimal.labels || minimal.named_entities || minimal.image_size);

  // Comparing whole records shows that unknown members, even nested ones, leave no trace, and that
  // an optional member set to null equals one that was never written.
  EXPECT_EQ(parse_ok(with(R"("hidden_size": 384, "name2": [1, {"a": null}], "labels": null, "image_size": null)")),
            minimal);

  // Entities written out in full are read field by field and not derived from the labels beside
  // them. The extra member "x" shows that unknown keys are ignored inside an entity too.
  const ModelConfig full = parse_ok(with(
      R"("labels": ["O", "B-PER"], "image_size": 224,
         "named_entities": [{"flag": "B", "label": "PER", "entity": true, "begin": true, "inside": false, "end": false, "x": 1}])"));
  EXPECT_EQ(full.labels, (std::vector<std::string>{"O", "B-PER"}));
  EXPECT_EQ(full.image_size, 224u);
  ASSERT_TRUE(full.named_entities);
  EXPECT_EQ(full.named_entities->at(0), (NamedEntity{"B", "PER", true, true, false, false}));
}

TEST(ModelConfigParse, RefusesWhatIsNotAModelConfiguration) {
  const struct {
    std::string text;
    std::string says;  // part of the description
  } cases[] = {
      {"", "line 1, column 1"},
      {"   \n ", "line 2, column 2"},
      {"{\"name\": ", "line 1"},
      {kMinimal + " {}", "end of input"},
      {"[1, 2]", "expected a JSON object"},
      {R"({"architectures": ["A"], "model_type": "b", "max_position_embeddings": 1, "source": "s"})",
       "missing field `name`"},
      {with(R"("name": "again")"), "duplicate field `name`"},
      {R"({"name": null, "architectures": ["A"], "model_type": "b", "max_position_embeddings": 1, "source": "s"})",
       "missing field `name`"},
      {R"({"name": 5, "architectures": ["A"], "model_type": "b", "max_position_embeddings": 1, "source": "s"})",
       "`name`"},
      {R"({"name": "n", "architectures": "A", "model_type": "b", "max_position_embeddings": 1, "source": "s"})",
       "`architectures`"},
      {R"({"name": "n", "architectures": ["A"], "model_type": "b", "max_position_embeddings": -1, "source": "s"})",
       "`max_position_embeddings`"},
      {R"({"name": "n", "architectures": ["A"], "model_type": "b", "max_position_embeddings": 1.5, "source": "s"})",
       "`max_position_embeddings`"},
      {R"({"name": "n", "architectures": ["A"], "model_type": "b", "max_position_embeddings": 1e30, "source": "s"})",
       "`max_position_embeddings`"},
      {with(R"("labels": [1])"), "`labels[0]`"},
      {with(R"("image_size": "224")"), "`image_size`"},
      {with(R"("named_entities": [{"flag": "B", "label": "PER", "entity": true, "begin": true, "inside": false}])"),
       "missing field `end`"},
      {"{\"name\": \"\xff\"}", "UTF-8"},
  };
  // Only a fragment of the message is matched, so the wording around it may change without
  // breaking the test. The variant check must be fatal, since std::get would throw on a record.
  for (const auto& c : cases) {
    const auto result = parse_model_config(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
    EXPECT_NE(std::get<std::string>(result).find(c.says), std::string::npos)
        << c.text << "\n  gave: " << std::get<std::string>(result);
  }
}

TEST(ModelConfigLabels, Id2LabelFillsLabelsAndEntities) {
  // The second column is what the record holds after both steps. The list is as long as the
  // highest index plus one: indexes 0 and 2 give three labels with "Unknown" in the gap, and "01"
  // counts as 1. A usable id2label replaces labels already in the file, while an empty or unusable
  // one leaves them alone. One bad index discards the good entries beside it, as the row with 0
  // and 65536 shows.
  const struct {
    std::string members;
    std::optional<std::vector<std::string>> labels;
  } cases[] = {
      {R"("id2label": {"0": "O", "2": "B-PER"})", std::vector<std::string>{"O", "Unknown", "B-PER"}},
      {R"("id2label": {"1": "POS", "0": "NEG"}, "labels": ["x"])", std::vector<std::string>{"NEG", "POS"}},
      {R"("id2label": {"01": "A"})", std::vector<std::string>{"Unknown", "A"}},
      {R"("id2label": {})", std::nullopt},
      {R"("id2label": {}, "labels": ["kept"])", std::vector<std::string>{"kept"}},
      {R"("id2label": {"0": 1}, "labels": ["kept"])", std::vector<std::string>{"kept"}},
      {R"("id2label": ["O"])", std::nullopt},
      {R"("id2label": {"zero": "O"})", std::nullopt},
      {R"("id2label": {"-1": "O"})", std::nullopt},
      {R"("id2label": {"4294967296": "O"})", std::nullopt},       // beyond kMaxLabelIndex
      {R"("id2label": {"0": "O", "65536": "Z"})", std::nullopt},  // fuzzer finding: a tiny file, a huge list
  };
  for (const auto& c : cases) {
    const std::string text = with(c.members);
    ModelConfig config = parse_ok(text);
    // The same text is read twice: the record parser accepts it whatever shape id2label has, and
    // the options parser then picks that member out.
    apply_labels(config, parse_model_options(text));
    EXPECT_EQ(config.labels, c.labels) << c.members;
    // Entities are expected only where the labels came from id2label. The two searches leave out
    // rows whose labels were merely kept, namely those with an empty map or with the number 1 as a
    // value.
    if (c.labels && c.members.find("\"id2label\": {\"") != std::string::npos &&
        c.members.find(": 1}") == std::string::npos) {
      ASSERT_TRUE(config.named_entities) << c.members;
      EXPECT_EQ(config.named_entities->size(), c.labels->size());
    }
  }
  // The options parser answers broken JSON with an empty map instead of an error; here both
  // closing braces are missing.
  EXPECT_TRUE(parse_model_options("{\"id2label\": {\"0\": \"O\"").id2label.empty());  // malformed JSON
}

// Output order is fixed by the record and not by the input: source comes last although extra
// members follow it in the text. Absent labels, entities and image size are printed as null, and
// the label "O" appears as an entity named "Outside".
TEST(ModelConfigJson, CompactInFieldOrderWithNulls) {
  ModelConfig config = parse_ok(with(R"("id2label": {"0": "O", "1": "B-PER"})"));
  apply_labels(config, parse_model_options(with(R"("id2label": {"0": "O", "1": "B-PER"})")));
  EXPECT_EQ(to_json(config),
            R"({"name":"tiny","architectures":["BertModel"],"model_type":"bert","max_position_embeddings":512,)"
            R"("labels":["O","B-PER"],"named_entities":[{"flag":"O","label":"Outside","entity":false,"begin":false,)"
            R"("inside":false,"end":false},{"flag":"B","label":"PER","entity":true,"begin":true,"inside":false,)"
            R"("end":false}],"image_size":null,"source":"https://example.org/tiny"})");
  EXPECT_EQ(to_json(parse_ok(kMinimal)),
            R"({"name":"tiny","architectures":["BertModel"],"model_type":"bert","max_position_embeddings":512,)"
            R"("labels":null,"named_entities":null,"image_size":null,"source":"https://example.org/tiny"})");
}

TEST(ModelConfigSentenceVectors, PoolingAndPromptsReadPrintedOnlyWhenPresent) {
  const ModelConfig config = parse_ok(
      with(R"("pooling": "cls", "normalize": false, "prompts": {"query": "query: ", "passage": "passage: "},)"
           R"("default_prompt_name": "query")"));
  EXPECT_EQ(config.pooling, "cls");
  // An absent optional would not compare equal to false, so this tells an explicit false from a
  // missing member. The printed text further down must keep that false as well.
  EXPECT_EQ(config.normalize, false);
  // The map sorts by key, so "passage" comes before "query" here and in the JSON, although the
  // input has them the other way round.
  EXPECT_EQ(config.prompts, (std::map<std::string, std::string>{{"passage", "passage: "}, {"query", "query: "}}));
  EXPECT_EQ(config.default_prompt_name, "query");
  EXPECT_EQ(to_json(config),
            R"({"name":"tiny","architectures":["BertModel"],"model_type":"bert","max_position_embeddings":512,)"
            R"("labels":null,"named_entities":null,"image_size":null,"source":"https://example.org/tiny",)"
            R"("pooling":"cls","normalize":false,"prompts":{"passage":"passage: ","query":"query: "},)"
            R"("default_prompt_name":"query"})");
  // The debug form puts each member on its own indented line and, like the JSON form, leaves
  // pooling out when the file did not set it.
  EXPECT_NE(to_debug(config).find("    pooling: \"cls\",\n    normalize: false,\n    prompts: {\n"), std::string::npos);
  EXPECT_EQ(to_debug(parse_ok(kMinimal)).find("pooling"), std::string::npos);
  // Takes the modes from the list itself, so a mode added there is tested without a change here.
  for (const char* mode : kPoolingModes) {
    EXPECT_EQ(parse_ok(with(std::string(R"("pooling": ")") + mode + "\"")).pooling, mode);
  }

  // The default prompt must be a key of prompts, and that fails both when prompts is absent and
  // when it holds only other keys. Type errors inside prompts name the key, as in `prompts.query`.
  const struct {
    std::string members;
    std::string says;
  } refused[] = {
      {R"("pooling": "average")", R"(unknown pooling "average"; known: "mean", "cls", "max", "lasttoken")"},
      {R"("pooling": 1)", "`pooling`"},
      {R"("normalize": "yes")", "`normalize`"},
      {R"("prompts": {"query": 1})", "`prompts.query`"},
      {R"("prompts": ["query: "])", "`prompts`"},
      {R"("default_prompt_name": "query")", R"(`default_prompt_name` "query" is not one of `prompts`)"},
      {R"("prompts": {"q": ""}, "default_prompt_name": "query")", "is not one of `prompts`"},
      {R"("pooling": "cls", "pooling": "mean")", "duplicate field `pooling`"},
  };
  for (const auto& c : refused) {
    const auto result = parse_model_config(with(c.members));
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.members;
    EXPECT_NE(std::get<std::string>(result).find(c.says), std::string::npos) << std::get<std::string>(result);
  }
}

// Gives each test a folder of its own under the system's temporary directory and removes it
// afterwards with everything in it. The test name is part of the folder name, so two tests of this
// fixture do not share files.
class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-model-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const auto path = dir_ / "config.json";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is handed out. A second call overwrites the first file.
    std::ofstream(path) << text;
    return path.string();
  }

  // Runs config_from_file; gives (exit status or -1, standard output).
  std::pair<int, std::string> run(const std::string& path) {
    // Capturing has to be ended by GetCapturedStdout on both outcomes, so the exit exception is
    // caught in between. A status of -1 means that config_from_file returned normally.
    testing::internal::CaptureStdout();
    int status = -1;
    try {
      config_from_file(path);
    } catch (const StartupExit& e) {
      status = e.status();
    }
    return {status, testing::internal::GetCapturedStdout()};
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFile, FailuresPrintTheMessageAndTheCause) {
  const std::string open_failure =
      "Could not open the config file.  Ensure the file is valid JSON.  If it is empty or corrupted then delete the "
      "file and try again.\n";
  const std::string unsupported = "Sorry, it looks like this model isn't supported by Tavrin.\n";

  auto [status, out] = run((dir_ / "missing.json").string());
  EXPECT_EQ(status, 1);
  // The cause is compared in full, including the system's error number for a missing file.
  EXPECT_EQ(out, open_failure + "No such file or directory (os error 2)\n");

  // An empty file can be opened, so it is reported as an unsupported model with the parser's
  // position, not as an open failure. The tie assigns to the names bound by the first run.
  std::tie(status, out) = run(write(""));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.starts_with(unsupported)) << out;
  EXPECT_NE(out.find("line 1, column 1"), std::string::npos) << out;

  std::tie(status, out) = run(dir_.string());  // a folder, not a file
  EXPECT_EQ(status, 1);
  // A folder must count as a file that could not be opened. Its cause is not compared, only the
  // message before it.
  EXPECT_TRUE(out.starts_with(open_failure)) << out;
}

TEST_F(ConfigFile, ReadsRecordAndLabels) {
  testing::internal::CaptureStdout();
  const ModelConfig config = config_from_file(write(with(R"("id2label": {"0": "O", "2": "B-PER"})")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(config.labels, (std::vector<std::string>{"O", "Unknown", "B-PER"}));
  ASSERT_TRUE(config.named_entities);
  // Index 1 is the gap between 0 and 2. Its filler "Unknown" has no dash, so it parses to the
  // outside entity.
  EXPECT_EQ(config.named_entities->at(1), (NamedEntity{"O", "Outside", false, false, false, false}));
}

}  // namespace
}  // namespace tavrin
