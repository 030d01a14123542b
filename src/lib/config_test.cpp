/*
 * Checks the path from an argument list to a start-up record. parse_command_line reads the flags,
 * choose_pipeline, choose_model_type and default_model work out what to serve, from_args builds a
 * TavrinConfig from a model folder, and to_json and to_debug print it. Calls expected to print or
 * to end start-up run inside capture, which turns a thrown StartupExit into a status and keeps the
 * text of both streams for the test to compare. The LocalModel tests work on a folder that holds
 * nothing but a config.json, made anew for each test.
 */
#include "src/lib/config.h"
#include "src/main/pipeline_table.h"

#include <fstream>

#include <gtest/gtest.h>

#include "src/lib/errors.h"
#include "src/lib/test_support.h"

namespace tavrin {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The parser gets the program's path as element 0, as in a real argv, so the cases list only what
// follows it; argv_of({}) gives a list of one.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/local/bin/tavrin");
  return rest;
}

// The starting status of -1 cannot be confused with the 0, 1 and 2 that the tests expect from an
// early exit.
struct Outcome {
  int status = -1;  // -1: returned normally
  std::string out;
  std::string err;
};

// Only StartupExit becomes a status. Any other exception, StartupError among them, passes on to
// the caller, so a test does not mistake it for an orderly exit.
template <typename F>
Outcome capture(F&& f) {
  Outcome o;
  // gtest allows one capture of a stream at a time, so f must not call capture itself.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const StartupExit& e) {
    o.status = e.status();
  }
  // Each Get call also ends its capture and restores the stream. Both run whether f returned or
  // threw StartupExit, so what was printed before an early exit is kept.
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

TEST(CommandLine, DefaultsAndValues) {
  // This result of an empty argument list is used again further down, where each default is
  // checked beside the value that replaces it.
  const CommandLine none = parse_command_line(argv_of({}), pipeline_flags());
  EXPECT_EQ(none.host, "127.0.0.1");
  EXPECT_EQ(none.port, 5050);
  EXPECT_EQ(none.core, 1024u);
  EXPECT_EQ(none.threads, 1);
  EXPECT_EQ(none.log, "error");
  EXPECT_EQ(none.model, "");
  EXPECT_FALSE(none.verbose || none.quantized || none.always_download || none.only_download);

  // The -1 after -t starts with a dash, yet must be read as that option's value and not as another
  // option.
  const CommandLine short_forms = parse_command_line(argv_of({"-h", "0.0.0.0", "-p", "8080", "-c", "3", "-t", "-1",
                                                              "-l", "WARN", "-m", "a/b", "-v", "-q", "-a", "-d"}),
                                                     pipeline_flags());
  EXPECT_EQ(short_forms.host, "0.0.0.0");
  EXPECT_EQ(short_forms.port, 8080);
  EXPECT_EQ(short_forms.core, 3u);
  EXPECT_EQ(short_forms.threads, -1);
  // The parser keeps the spelling it was given; from_args stores the lower-case form, as the DEBUG
  // case further down shows.
  EXPECT_EQ(short_forms.log, "WARN");
  EXPECT_EQ(short_forms.model, "a/b");
  EXPECT_TRUE(short_forms.verbose && short_forms.quantized && short_forms.always_download && short_forms.only_download);

  // Mixes both ways of giving a value, after '=' and as the next argument. 65535,
  // 18446744073709551615 and 32767 are the largest values of an unsigned 16-bit, an unsigned
  // 64-bit and a signed 16-bit number, so a narrower type or a check that is off by one would show
  // here.
  const CommandLine long_forms = parse_command_line(argv_of({"--host=::1",
                                                             "--port=65535",
                                                             "--core",
                                                             "18446744073709551615",
                                                             "--threads=32767",
                                                             "--model=",
                                                             "--embeddings",
                                                             "--question-answering",
                                                             "--sentence-transformers",
                                                             "--sequence-classification",
                                                             "--token-classification",
                                                             "--visual",
                                                             "--quantized",
                                                             "--always-download",
                                                             "--only-download",
                                                             "--verbose",
                                                             "--log",
                                                             "trace",
                                                             "--max-batch-tokens",
                                                             "4096",
                                                             "--max-waiting",
                                                             "9",
                                                             "--max-answer-bytes",
                                                             "1000"}),
                                                    pipeline_flags());
  EXPECT_EQ(long_forms.host, "::1");
  EXPECT_EQ(long_forms.port, 65535);
  EXPECT_EQ(long_forms.core, UINT64_MAX);
  EXPECT_EQ(long_forms.threads, 32767);
  // Nothing after '=' is a valid empty text for --model, while the number option --core= is
  // refused in the error cases below.
  EXPECT_EQ(long_forms.model, "");
  // The flags were given in this same order, so this check does not settle whether the list
  // follows the command line or the flag table.
  EXPECT_EQ(long_forms.pipelines,
            (std::vector<std::string>{"embeddings", "question-answering", "sentence-transformers",
                                      "sequence-classification", "token-classification", "visual"}));
  EXPECT_EQ(long_forms.max_batch_tokens, 4096u);
  EXPECT_EQ(long_forms.max_waiting, 9u);
  EXPECT_EQ(none.max_batch_tokens, 0u);
  EXPECT_EQ(none.max_waiting, 512u);
  EXPECT_EQ(long_forms.max_answer_bytes, 1000u);
  // 64 << 20 is 67108864 bytes, or 64 MiB; size_t is named so that the shift is done in the type
  // of the field.
  EXPECT_EQ(none.max_answer_bytes, std::size_t{64} << 20);
  EXPECT_TRUE(none.cors_allow_origins.empty());
  // Repeated or listed with commas, each kept once.
  const CommandLine cors = parse_command_line(argv_of({"--cors-allow-origin", "https://a.example",
                                                       "--cors-allow-origin",
                                                       "http://localhost:3000, https://a.example", "--port", "1"}),
                                              pipeline_flags());
  // Three origins were given and two remain: the second option is split at its comma, the space
  // after the comma is dropped, and the repeated origin keeps its first place.
  EXPECT_EQ(cors.cors_allow_origins, (std::vector<std::string>{"https://a.example", "http://localhost:3000"}));
  EXPECT_EQ(cors.port, 1);
}

TEST(CommandLine, ErrorsGoToStandardErrorWithStatusTwo) {
  // 70000 and 40000 lie just beyond the bounds of a port and of a thread count, and 0x10, 1.5 and
  // 1e6 show that only plain decimal numbers pass. A core count of -1 is refused although -t takes
  // -1. An origin needs its scheme and must not end in a slash, and an option that takes a value
  // fails when it comes last without one.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "x"},
      {"-p", "70000"},
      {"-p", "-1"},
      {"-p", "0x10"},
      {"-p"},
      {"--bogus"},
      {"-t", "40000"},
      {"-c", "-1"},
      {"-c", "1.5"},
      {"extra"},
      {"--core="},
      {"-x"},
      {"--max-waiting", "0"},
      {"--max-answer-bytes", "0"},
      {"--max-answer-bytes", "1e6"},
      {"--max-batch-tokens", "-5"},
      {"--cors-allow-origin", "https://a.example/"},
      {"--cors-allow-origin", "a.example"},
      {"--cors-allow-origin", ""},
      {"--cors-allow-origin"},
  };
  for (const auto& args : cases) {
    const Outcome o = capture([&] { parse_command_line(argv_of(args), pipeline_flags()); });
    // Several cases share an option, so args[0] narrows a failure down without naming the exact
    // case; the checks on the error text print that text instead.
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find("Usage: tavrin [OPTIONS]"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  }
}

// Help is asked for by its long name only, since -h is the short form of --host. It leaves through
// StartupExit like an error does, but with status 0 and the text on standard output.
TEST(CommandLine, HelpOnStandardOutputWithStatusZero) {
  const Outcome o = capture([] { parse_command_line(argv_of({"--help"}), pipeline_flags()); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The heading must match to the letter, while the option lines are searched for anywhere, so
  // their order and spacing may change without breaking the test.
  EXPECT_TRUE(o.out.starts_with("Usage: tavrin [OPTIONS]\n\nTavrin Inference Server\n\nOptional arguments:\n"))
      << o.out;
  for (const char* line :
       {"-v, --verbose", "-h, --host <HOST>", "-c, --core <CORE>", "-t, --threads <THREADS>", "-p, --port <PORT>",
        "--embeddings", "--question-answering", "--sentence-transformers", "--sequence-classification",
        "--token-classification", "--visual", "-q, --quantized", "-a, --always-download", "-d, --only-download",
        "-l, --log <LOG>", "-m, --model <MODEL>", "--help", "Show this help message and exit",
        "Log level, one of: [error (default), warn, info, debug, trace]"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line;
  }
}

TEST(CommandLine, PipelineTypeAndDefaultModel) {
  // With several pipeline flags the winner is not simply the first one given:
  // --sequence-classification comes before --question-answering here, yet question-answering is
  // chosen. The type is settled apart from the pipeline: --visual beside --sentence-transformers
  // keeps the sentence-transformers pipeline but makes the type visual, and -q makes it quantized
  // even with --visual.
  const struct {
    std::vector<std::string> flags;
    const char* pipeline;
    const char* type;
    const char* model;
  } cases[] = {
      {{}, "embeddings", "optimized", "microsoft/xtremedistil-l12-h384-uncased"},
      {{"--embeddings"}, "embeddings", "optimized", "microsoft/xtremedistil-l12-h384-uncased"},
      {{"--sequence-classification", "--question-answering"},
       "question-answering",
       "optimized",
       "deepset/roberta-base-squad2"},
      {{"--sentence-transformers", "--visual"},
       "sentence-transformers",
       "visual",
       "sentence-transformers/all-MiniLM-L6-v2"},
      {{"--sequence-classification", "--token-classification"},
       "sequence-classification",
       "optimized",
       "cardiffnlp/twitter-roberta-base-sentiment"},
      {{"--token-classification", "-q"},
       "token-classification",
       "quantized",
       "elastic/distilbert-base-uncased-finetuned-conll03-english"},
      {{"--visual"}, "visual", "visual", "clip/ViT-B-16"},
      {{"--visual", "-q"}, "visual", "quantized", "clip/ViT-B-16"},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse_command_line(argv_of(c.flags), pipeline_flags());
    EXPECT_EQ(choose_pipeline(cl, pipeline_flags()), c.pipeline);
    EXPECT_EQ(choose_model_type(cl, pipeline_flags()), c.type);
    // The default model goes with the pipeline and not with the type, so --visual names the same
    // model with and without -q.
    EXPECT_EQ(default_model(cl, pipeline_flags()), c.model);
  }
  // The first two pipelines keep their own name for the conversion, while embeddings and visual
  // share "default".
  EXPECT_EQ(conversion_pipeline("question-answering", pipeline_flags()), "question-answering");
  EXPECT_EQ(conversion_pipeline("sequence-classification", pipeline_flags()), "sequence-classification");
  EXPECT_EQ(conversion_pipeline("embeddings", pipeline_flags()), "default");
  EXPECT_EQ(conversion_pipeline("visual", pipeline_flags()), "default");
}

TEST(CommandLine, LogLevels) {
  // Case does not matter for a known level. An unknown one falls back to error with a notice on
  // standard output, where the value stands in double quotes inside single ones and its own quotes
  // are escaped, so we"ird is printed as '"we\"ird"'.
  const struct {
    const char* given;
    const char* level;
    const char* printed;
  } cases[] = {
      {"error", "error", ""},
      {"WARN", "warn", ""},
      {"Info", "info", ""},
      {"trace", "trace", ""},
      {"off", "error", "Unknown log level '\"off\"', defaulting to log level error\n"},
      {"we\"ird", "error", "Unknown log level '\"we\\\"ird\"', defaulting to log level error\n"},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda because capture hands back only the status and the two texts.
    std::string level;
    const Outcome o = capture([&] { level = normalise_log_level(c.given); });
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(o.out, c.printed);
  }
}

// gtest builds a new fixture object for each test, so a test may change the folder without
// touching the next one.
class LocalModel : public testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "model";
    std::filesystem::create_directories(model_);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a test reads it. No tokenizer or model file is written beside it.
    std::ofstream(model_ / "config.json") << R"({"name": "tiny", "architectures": ["BertModel"], "model_type": "bert",
              "max_position_embeddings": 512, "source": "https://example.org/tiny", "id2label": {"0": "O"}})";
  }

  TempDir dir_;
  std::filesystem::path model_;
  // As a member it is in place before SetUp runs and lasts until the test body is over, so it
  // covers each from_args call. It comes last and is therefore destroyed before dir_.
  ScopedEnv no_repository_{"TAVRIN_REPOSITORY", std::nullopt};
};

// from_args returns normally although the folder has no tokenizer.json and no model file: their
// paths are put together from the folder and the type, and their presence is not needed to build
// the record.
TEST_F(LocalModel, RecordHoldsTheFolderFiles) {
  TavrinConfig config;
  const Outcome o = capture([&] {
    config = from_args(argv_of({"-m", model_.string(), "--visual", "-p", "6000", "-l", "DEBUG"}), pipeline_flags());
  });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "Loading locally from \"" + model_.string() + "\"\n");
  EXPECT_EQ(config.pipeline, "visual");
  EXPECT_EQ(config.model_location, model_.string());
  EXPECT_EQ(config.model_type, "visual");
  EXPECT_EQ(config.config_name, (model_ / "config.json").string());
  EXPECT_EQ(config.tokenizer_name, (model_ / "tokenizer.json").string());
  // The type chosen by --visual is part of the file name, giving model-visual.onnx.
  EXPECT_EQ(config.model_name, (model_ / "model-visual.onnx").string());
  EXPECT_EQ(config.port_num, 6000);
  EXPECT_EQ(config.log_level, "debug");
  EXPECT_TRUE(config.is_visual);
  EXPECT_EQ(config.model_config.name, "tiny");
  // Taken from the id2label object of config.json, whose only entry maps "0" to "O".
  EXPECT_EQ(config.model_config.labels, std::vector<std::string>{"O"});
}

TEST_F(LocalModel, RelativeFolderMeansTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is saved first, and this
  // test cannot share a process with code that resolves relative paths at the same time.
  std::filesystem::current_path(dir_.path());
  TavrinConfig config;
  capture([&] { config = from_args(argv_of({"--model", "model"}), pipeline_flags()); });
  // Put back before the checks. capture swallows StartupExit, so this line is reached even when
  // from_args ends early.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(config.model_location, "model");
  // The location stays as it was typed, while the file paths are resolved against the working
  // directory of the call.
  EXPECT_EQ(config.config_name, (model_ / "config.json").string());
}

// A local folder leaves nothing to fetch, but -d still ends start-up through StartupExit, so
// from_args gives no record. With -v a closing message follows the loading line.
TEST_F(LocalModel, OnlyDownloadEndsWithStatusZero) {
  Outcome o = capture([&] { from_args(argv_of({"-m", model_.string(), "-d"}), pipeline_flags()); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Loading locally from \"" + model_.string() + "\"\n");
  o = capture([&] { from_args(argv_of({"-m", model_.string(), "-d", "-v"}), pipeline_flags()); });
  EXPECT_EQ(o.status, 0);
  // The newline at the front of the suffix makes sure the message is a line of its own.
  EXPECT_TRUE(o.out.ends_with("\nModel exists...exiting\n")) << o.out;
}

// The location names a file, so the config path built from it lies below a regular file, and
// opening that fails with the system's "Not a directory". This ends with status 1, unlike the 2 of
// a usage error, and the message goes to standard output.
TEST_F(LocalModel, PlainFileLocationFailsWhenReadingItsConfig) {
  const Outcome o = capture([&] { from_args(argv_of({"-m", (model_ / "config.json").string()}), pipeline_flags()); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Could not open the config file."), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Not a directory"), std::string::npos) << o.out;
}

TEST(ServerConfig, JsonAndDebugForms) {
  TavrinConfig c;
  c.pipeline = "embeddings";
  // Quotes inside a value show that both printed forms escape them.
  c.model_location = "a \"b\"";
  c.model_type = "optimized";
  c.model_name = "/m/model-optimized.onnx";
  c.tokenizer_name = "/m/tokenizer.json";
  c.config_name = "/m/config.json";
  c.host_ip = "127.0.0.1";
  c.n_threads = -2;
  c.is_verbose = true;
  c.log_level = "error";
  c.model_config.name = "tiny";
  c.model_config.architectures = {"A", "B"};
  c.model_config.model_type = "bert";
  c.model_config.max_position_embeddings = 512;
  // An optional number prints bare in the JSON form, as 224, and as Some(224) in the debug form.
  c.model_config.image_size = 224;
  c.model_config.source = "s";
  // The whole text is compared, so the order of the keys counts too, and a new field must be added
  // here. Fields not set above show their defaults, such as core_num 1024 and port_num 5050, and
  // unset labels and entities print as null.
  EXPECT_EQ(to_json(c),
            R"({"pipeline":"embeddings","model_location":"a \"b\"","model_type":"optimized",)"
            R"("model_name":"/m/model-optimized.onnx","tokenizer_name":"/m/tokenizer.json",)"
            R"("config_name":"/m/config.json","host_ip":"127.0.0.1","core_num":1024,"port_num":5050,"n_threads":-2,)"
            R"("is_verbose":true,"is_embeddings":false,"is_sentence_transformers":false,)"
            R"("is_sequence_classification":false,"is_token_classification":false,"is_question_answering":false,)"
            R"("is_visual":false,"is_quantized":false,"log_level":"error","model_config":{"name":"tiny",)"
            R"("architectures":["A","B"],"model_type":"bert","max_position_embeddings":512,"labels":null,)"
            R"("named_entities":null,"image_size":224,"source":"s"}})");

  // Only pieces of this form are compared. Each level indents by four spaces, so the fields of the
  // nested ModelConfig stand at eight.
  const std::string debug = to_debug(c);
  EXPECT_TRUE(
      debug.starts_with("TavrinConfig {\n    pipeline: \"embeddings\",\n    model_location: \"a \\\"b\\\"\",\n"))
      << debug;
  EXPECT_NE(debug.find("\n    core_num: 1024,\n    port_num: 5050,\n    n_threads: -2,\n    is_verbose: true,\n"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("\n    model_config: ModelConfig {\n        name: \"tiny\",\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("\n        image_size: Some(224),\n        source: \"s\",\n"), std::string::npos) << debug;
  // Holds only while model_config is the last field of the record.
  EXPECT_TRUE(debug.ends_with("\n    },\n}")) << debug;
}

}  // namespace
}  // namespace tavrin
