/*
 * Checks the parts of the Hub client separately: reading a location, choosing a repository's
 * files, settings from the environment, address and token rules, the cache layout, SHA-256 and the
 * search for external ONNX data. Planning cases run on lists of names, while cases that need files
 * work in a temporary folder. The HTTP cases stop at address handling and make no request. Small
 * builders supply the input: `plan` fills in a fixed repository and processor preference, and the
 * protobuf helpers nest into one another until they form a whole model file.
 */
#include "src/lib/hub.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lib/errors.h"
#include "src/lib/hub_cache.h"
#include "src/lib/hub_http.h"
#include "src/lib/onnx_external_data.h"
#include "src/lib/sha256.h"
#include "src/lib/test_support.h"

namespace tavrin::hub {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Answers whether a local folder exists, so that the outcome does not depend on where the test is
// run.
bool models_folder_here(const std::string& name) { return name == "models"; }

TEST(HubLocation, NamesAddressesAndFolders) {
  // The endpoint has a path of its own, so an address must match that path as well as the origin:
  // the same host and port without "/mirror" counts as some other URL. huggingface.co is still
  // recognised beside it.
  const std::string endpoint = "http://127.0.0.1:8000/mirror";
  struct Case {
    std::string location;
    LocationKind kind;
    Location hub;
  };
  // A two-part name means the Hub unless its first part is a folder here; one or three parts mean
  // a local path. "user/http-model" guards against taking any text with "http" in it for an
  // address. In a tree address the revision is percent-decoded and the query dropped, so
  // "refs%2Fpr%2F2?x=1" gives "refs/pr/2".
  const Case cases[] = {
      {"Xenova/all-MiniLM-L6-v2", LocationKind::Hub, {"Xenova/all-MiniLM-L6-v2", "main"}},
      {"owner/name@v1.0", LocationKind::Hub, {"owner/name", "v1.0"}},
      {"owner/name@refs/pr/1", LocationKind::Hub, {"owner/name", "refs/pr/1"}},
      {"user/http-model", LocationKind::Hub, {"user/http-model", "main"}},
      {"https://huggingface.co/owner/name", LocationKind::Hub, {"owner/name", "main"}},
      {"HTTPS://HuggingFace.co/owner/name/", LocationKind::Hub, {"owner/name", "main"}},
      {"https://huggingface.co/owner/name/tree/dev", LocationKind::Hub, {"owner/name", "dev"}},
      {"https://huggingface.co/owner/name/tree/refs%2Fpr%2F2?x=1", LocationKind::Hub, {"owner/name", "refs/pr/2"}},
      {"http://127.0.0.1:8000/mirror/owner/name/tree/abc", LocationKind::Hub, {"owner/name", "abc"}},
      // Other addresses keep the plain URL download.
      {"http://127.0.0.1:8000/owner/name", LocationKind::OtherUrl, {}},
      {"https://huggingface.co/owner/name/resolve/main/config.json", LocationKind::OtherUrl, {}},
      {"https://example.org/m/x", LocationKind::OtherUrl, {}},
      {"https://huggingface.co/owner", LocationKind::OtherUrl, {}},
      // What looks like a folder is never looked up remotely.
      {"models/dmeo", LocationKind::LocalPath, {}},
      {"./x", LocationKind::LocalPath, {}},
      {"../x/y", LocationKind::LocalPath, {}},
      {"/x", LocationKind::LocalPath, {}},
      {"~/models/x", LocationKind::LocalPath, {}},
      {"a/b/c", LocationKind::LocalPath, {}},
      {"gpt2", LocationKind::LocalPath, {}},
      {"owner/name@", LocationKind::LocalPath, {}},
      {"owner/na--me", LocationKind::LocalPath, {}},
      {"owner/name@../x", LocationKind::LocalPath, {}},
      {"owner/-name", LocationKind::LocalPath, {}},
      {"", LocationKind::LocalPath, {}},
  };
  for (const auto& c : cases) {
    const Classified got = classify_location(c.location, endpoint, &models_folder_here);
    EXPECT_EQ(got.kind, c.kind) << c.location;
    // Only Hub rows fill in a repository and revision; in the others the field is just an empty
    // placeholder.
    if (c.kind == LocationKind::Hub) {
      EXPECT_EQ(got.hub, c.hub) << c.location;
    }
  }
  // A misspelt local folder must not end in a puzzling remote lookup, so the hint names the folder
  // that made the text count as a path.
  EXPECT_THAT(classify_location("models/dmeo", endpoint, &models_folder_here).hint, HasSubstr("\"models\" is here"));
  EXPECT_THAT(classify_location("gpt2", endpoint, nullptr).hint, HasSubstr("owner/name"));
}

// Holds both model_quantized.onnx and model_int8.onnx, so a quantized plan also shows which of the
// two names wins.
std::vector<std::string> xenova_files() {
  return {"README.md",
          "config.json",
          "onnx/model.onnx",
          "onnx/model_fp16.onnx",
          "onnx/model_q4.onnx",
          "onnx/model_quantized.onnx",
          "onnx/model_int8.onnx",
          "tokenizer.json"};
}

Plan plan(const std::vector<std::string>& files, const std::string& pipeline = "embeddings",
          const std::string& type = "optimized", std::vector<std::string> preference = {"avx2"}) {
  // "o/n" is the name the refusal messages are expected to repeat. Passing the preference
  // explicitly keeps the result the same whatever processor runs the test.
  return plan_files(files, {"o/n", pipeline, type, std::move(preference)});
}

TEST(HubPlan, TakesTheModelThePipelineServes) {
  // The half-precision and four-bit files in the list must not be taken in place of the plain
  // model.
  EXPECT_EQ(plan(xenova_files()).model, "onnx/model.onnx");
  EXPECT_EQ(plan(xenova_files(), "embeddings", "quantized").model, "onnx/model_quantized.onnx");
  // The server's own layout, and root files before onnx/.
  EXPECT_EQ(plan({"config.json", "tokenizer.json", "model-optimized.onnx", "onnx/model.onnx"}).model,
            "model-optimized.onnx");
  EXPECT_EQ(plan({"config.json", "tokenizer.json", "model.onnx", "onnx/model.onnx"}).model, "model.onnx");
  EXPECT_EQ(plan({"config.json", "tokenizer.json", "onnx/model_optimized.onnx"}).model, "onnx/model_optimized.onnx");

  // Here the int8 files carry the processor they were made for in their names. The pooling
  // folder's config.json is in the list too, but is not expected among `modules`.
  const std::vector<std::string> st = {"config.json",
                                       "tokenizer.json",
                                       "modules.json",
                                       "config_sentence_transformers.json",
                                       "1_Pooling/config.json",
                                       "onnx/model.onnx",
                                       "onnx/model_qint8_arm64.onnx",
                                       "onnx/model_qint8_avx512.onnx",
                                       "onnx/model_qint8_avx512_vnni.onnx",
                                       "onnx/model_quint8_avx2.onnx"};
  EXPECT_THAT(plan(st).modules, ElementsAre("modules.json", "config_sentence_transformers.json"));
  struct Case {
    std::vector<std::string> preference;
    std::string model;
    std::string note;
  };
  // The order of the preference decides, not the order of the files. {"avx512", "avx2"} must take
  // the avx512 file and not the avx512_vnni one, so the start of a name is no match. With no
  // preference the avx512_vnni file is expected although the arm64 one is listed first, and the
  // note has to warn about accuracy.
  const Case cases[] = {
      {{"avx2"}, "onnx/model_quint8_avx2.onnx", "the int8 variant for avx2"},
      {{"avx512_vnni", "avx512", "avx2"}, "onnx/model_qint8_avx512_vnni.onnx", "for avx512_vnni"},
      {{"avx512", "avx2"}, "onnx/model_qint8_avx512.onnx", "for avx512"},
      {{"arm64"}, "onnx/model_qint8_arm64.onnx", "for arm64"},
      // Nothing made for this processor: the first of the others, said so.
      {{}, "onnx/model_qint8_avx512_vnni.onnx", "may lose accuracy here"},
  };
  for (const auto& c : cases) {
    const Plan p = plan(st, "embeddings", "quantized", c.preference);
    EXPECT_EQ(p.model, c.model);
    EXPECT_THAT(p.note, HasSubstr(c.note));
  }
  // A plain int8 file comes before variants made for other processors.
  EXPECT_EQ(plan({"config.json", "tokenizer.json", "onnx/model_qint8_arm64.onnx", "onnx/model_quantized.onnx"},
                 "embeddings", "quantized")
                .model,
            "onnx/model_quantized.onnx");
}

TEST(HubPlan, TwoTowersForTheVisualPipeline) {
  // The list also has a single model.onnx, yet the visual pipeline is expected to prefer the pair
  // of towers. `model` then holds the vision side and `text_tower` the text side.
  const std::vector<std::string> clip = {"config.json",
                                         "tokenizer.json",
                                         "onnx/model.onnx",
                                         "onnx/text_model.onnx",
                                         "onnx/vision_model.onnx",
                                         "onnx/text_model_quantized.onnx",
                                         "onnx/vision_model_quantized.onnx"};
  Plan p = plan(clip, "visual", "visual");
  EXPECT_EQ(p.model, "onnx/vision_model.onnx");
  EXPECT_EQ(p.text_tower, "onnx/text_model.onnx");
  // Both towers must change together; a quantized vision model beside a plain text model would
  // fail here.
  p = plan(clip, "visual", "quantized");
  EXPECT_EQ(p.model, "onnx/vision_model_quantized.onnx");
  EXPECT_EQ(p.text_tower, "onnx/text_model_quantized.onnx");
  // One model with both towers.
  p = plan({"config.json", "tokenizer.json", "model.onnx"}, "visual", "visual");
  EXPECT_EQ(p.model, "model.onnx");
  EXPECT_EQ(p.text_tower, std::nullopt);
}

TEST(HubPlan, RefusalsNameWhatIsMissing) {
  // Returns the text of the refusal. When nothing is thrown it returns "no refusal", so the
  // matcher fails with a readable message.
  const auto message = [](const std::vector<std::string>& files, const std::string& type = "optimized") {
    try {
      plan(files, "embeddings", type);
    } catch (const StartupError& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // The weights are there, but not as ONNX, so the refusal has to spell out the export and import
  // commands, with "o/n" written as "o--n" in the folder names.
  const std::string none = message({"config.json", "model.safetensors", "tokenizer.json"});
  EXPECT_THAT(none, HasSubstr("\"o/n\" has no ONNX model (its files: config.json, model.safetensors, tokenizer.json)"));
  EXPECT_THAT(none, HasSubstr("optimum-cli export onnx --model o/n o--n-onnx/"));
  EXPECT_THAT(none, HasSubstr("tavrin-import o--n-onnx/ o--n/"));
  EXPECT_THAT(message({"config.json", "onnx/model.onnx"}), HasSubstr("has no tokenizer.json"));
  EXPECT_THAT(message({"tokenizer.json", "onnx/model.onnx"}), HasSubstr("has no config.json"));
  // A quantized file alone does not satisfy the default type: the plan refuses and names the
  // option instead of serving another model than the one asked for.
  EXPECT_THAT(message({"config.json", "tokenizer.json", "onnx/model_quantized.onnx"}),
              HasSubstr("with --quantized it serves onnx/model_quantized.onnx"));
  EXPECT_THAT(message({"config.json", "tokenizer.json", "onnx/model_fp16.onnx"}),
              HasSubstr("no ONNX model for the embeddings pipeline (its ONNX files: onnx/model_fp16.onnx)"));
  // One name plus twenty makes 21; "and 9 more" means that 12 are written out and the rest only
  // counted.
  std::vector<std::string> many = {"config.json"};
  for (int i = 0; i < 20; ++i) many.push_back("file" + std::to_string(i));
  EXPECT_THAT(message(many), HasSubstr("and 9 more"));
}

TEST(HubSettings, FromTheEnvironment) {
  // The variables are pinned before the first read so that the Hugging Face settings of the
  // machine running the test cannot decide the result.
  const TempDir tmp;
  ScopedEnv xdg("XDG_CACHE_HOME", tmp.path().string());
  ScopedEnv endpoint("HF_ENDPOINT", "http://mirror.example//");
  ScopedEnv home("HF_HOME", std::nullopt);
  ScopedEnv cache("HF_HUB_CACHE", std::nullopt);
  ScopedEnv token("HF_TOKEN", std::nullopt);
  ScopedEnv token_path("HF_TOKEN_PATH", std::nullopt);
  ScopedEnv offline("HF_HUB_OFFLINE", std::nullopt);
  Settings s = settings_from_environment();
  // Both trailing slashes are gone. Without HF_HOME, the cache falls under the "huggingface"
  // folder of XDG_CACHE_HOME.
  EXPECT_EQ(s.endpoint, "http://mirror.example");
  EXPECT_EQ(s.cache, tmp.path() / "huggingface" / "hub");
  EXPECT_EQ(s.token, std::nullopt);
  EXPECT_FALSE(s.offline);

  fs::create_directories(tmp.path() / "huggingface");
  // The newline at the end of the file must not become part of the token.
  std::ofstream(tmp.path() / "huggingface" / "token") << "hf_from_file\n";
  EXPECT_EQ(settings_from_environment().token, "hf_from_file");
  std::ofstream(tmp.path() / "other") << "hf_other";
  {
    // Precedence is built up step by step: the file named by HF_TOKEN_PATH beats the default token
    // file, and HF_TOKEN, set while the path is still in force, beats both. The blanks around its
    // value are trimmed.
    ScopedEnv path("HF_TOKEN_PATH", (tmp.path() / "other").string());
    EXPECT_EQ(settings_from_environment().token, "hf_other");
    ScopedEnv variable("HF_TOKEN", " hf_variable ");
    EXPECT_EQ(settings_from_environment().token, "hf_variable");
  }
  {
    // A line break inside the token would begin a second header once the token is put into the
    // Authorization line, so it is refused and not merely trimmed.
    ScopedEnv bad("HF_TOKEN", "hf_a\r\nX-Injected: 1");
    EXPECT_THROW(settings_from_environment(), StartupError);
  }
  {
    // HF_HOME moves the cache and the token file together, so the token written under the default
    // folder is no longer found.
    ScopedEnv hf_home("HF_HOME", (tmp.path() / "h").string());
    EXPECT_EQ(settings_from_environment().cache, tmp.path() / "h" / "hub");
    EXPECT_EQ(settings_from_environment().token, std::nullopt);  // the token file lives in HF_HOME
    // HF_HOME is still set here, which shows that the more specific HF_HUB_CACHE wins.
    ScopedEnv hub_cache("HF_HUB_CACHE", (tmp.path() / "c").string());
    EXPECT_EQ(settings_from_environment().cache, tmp.path() / "c");
  }
  for (const char* value : {"1", "true", "ON", "yes"}) {
    ScopedEnv on("HF_HUB_OFFLINE", value);
    EXPECT_TRUE(settings_from_environment().offline) << value;
  }
  // Being set is not enough to go offline; the value counts.
  ScopedEnv off("HF_HUB_OFFLINE", "0");
  EXPECT_FALSE(settings_from_environment().offline);
}

TEST(HubHttp, TheTokenStaysOnTheHubsOrigin) {
  const Client client("https://huggingface.co", std::string("hf_x"));
  EXPECT_TRUE(client.sends_token_to("https://huggingface.co/api/models/o/n"));
  // Different case and an explicit port 443 reduce to the same origin as the endpoint.
  EXPECT_TRUE(client.sends_token_to("https://HuggingFace.co:443/o/n/resolve/main/x"));
  for (const char* other : {"https://cdn-lfs.huggingface.co/x", "http://huggingface.co/x",
                            "https://huggingface.co:8443/x", "https://huggingface.co.evil.example/x", "not a url"}) {
    EXPECT_FALSE(client.sends_token_to(other)) << other;
  }
  // Origins are compared as text and no name is looked up, so two spellings of the local machine
  // stay different.
  EXPECT_NE(origin_of("http://127.0.0.1:80/"), origin_of("http://localhost/"));
  EXPECT_FALSE(Client("https://huggingface.co", std::nullopt).sends_token_to("https://huggingface.co/x"));

  // A location that begins with a slash replaces the whole path but keeps the scheme and host of
  // the base.
  EXPECT_EQ(resolve_url("https://huggingface.co/o/n/resolve/main/x", "/o/m/resolve/main/x"),
            "https://huggingface.co/o/m/resolve/main/x");
  EXPECT_EQ(resolve_url("https://huggingface.co/a", "https://cdn.example/b?sig=1"), "https://cdn.example/b?sig=1");
  // Relative resolution alone could yield this address; the check for an http or https origin
  // turns it into an empty result.
  EXPECT_EQ(resolve_url("https://huggingface.co/a", "file:///etc/passwd"), "");
  // With `keep_slash` false the revision stays a single path segment; with true the folders of a
  // file path survive and only the space is encoded.
  EXPECT_EQ(quote("refs/pr/1", false), "refs%2Fpr%2F1");
  EXPECT_EQ(quote("onnx/a b.onnx", true), "onnx/a%20b.onnx");
}

TEST(HubCache, LaysFilesOutAsHuggingfaceHubDoes) {
  const TempDir tmp;
  EXPECT_EQ(repo_folder_name("Xenova/all-MiniLM-L6-v2"), "models--Xenova--all-MiniLM-L6-v2");
  EXPECT_EQ(normalize_etag("W/\"abc\""), "abc");
  EXPECT_EQ(normalize_etag("\"abc\""), "abc");
  // Forty and sixty-four hexadecimal digits, the lengths that mark a commit hash and a sha256.
  const std::string commit(40, 'a');
  const std::string sha(64, 'b');
  const RepoCache cache(tmp.path(), "o/n");
  {
    CreatedFolders folders;
    // `link` only points at the blob, so the test writes it beforehand; `snapshot_files` lists
    // links only when they lead to a file.
    fs::create_directories(cache.blob(sha).parent_path());
    std::ofstream(cache.blob(sha)) << "weights";
    cache.link(commit, "onnx/model.onnx", sha, folders);
    cache.write_ref("main", commit, folders);
    cache.write_ref(commit, commit, folders);  // a commit is its own name: no ref
    folders.keep();
  }
  // The link is read from the folder that holds it, snapshots/<commit>/onnx, so three steps up
  // reach the repository's folder, where blobs lies. A file at the root of the snapshot would need
  // only two.
  EXPECT_EQ(fs::read_symlink(cache.snapshot(commit) / "onnx" / "model.onnx"), fs::path("../../../blobs") / sha);
  EXPECT_EQ(cache.commit_for("main"), commit);
  // A commit hash is returned as it is, which is why it needs no file under refs; a revision with
  // neither gives nullopt.
  EXPECT_EQ(cache.commit_for(commit), commit);
  EXPECT_EQ(cache.commit_for("dev"), std::nullopt);
  EXPECT_THAT(cache.snapshot_files(commit), ElementsAre("onnx/model.onnx"));
  EXPECT_FALSE(fs::exists(cache.folder() / "refs" / commit));

  // A failed start takes away the folders it made, as long as they are empty.
  {
    CreatedFolders folders;
    // Makes x, y and z. The file put into x keeps that folder, while z and then y are removed at
    // the end of the block; y becomes empty only once z is gone, so the deepest has to go first.
    folders.make(tmp.path() / "x" / "y" / "z");
    std::ofstream(tmp.path() / "x" / "kept") << "";
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x" / "y"));
}

TEST(Sha256, KnownDigests) {
  // The processor's SHA instructions (where it has them) and the portable rounds alike.
  for (const bool accelerated : {true, false}) {
    SCOPED_TRACE(accelerated ? "accelerated" : "portable");
    // Feeds the text in pieces of the given size, since the digest must not depend on how the
    // input was cut. For the empty text the loop does not run and `update` is never called.
    const auto digest = [&](const std::string& text, std::size_t piece) {
      Sha256 h(accelerated);
      for (std::size_t i = 0; i < text.size(); i += piece) h.update(std::string_view(text).substr(i, piece));
      return h.hex_digest();
    };
    EXPECT_EQ(digest("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 characters leave 8 bytes in the 64-byte block, too few for the marker byte and the
    // 8-byte length of the padding, so a second block is needed. Pieces of 1 and 7 collect in a
    // partly filled block; 64 and 1000 pass the whole text in one call.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (std::size_t piece : {1, 7, 64, 1000}) {
      EXPECT_EQ(digest(two_blocks, piece), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    // A million bytes are exactly 15,625 blocks, so the padding gets a block of its own. In pieces
    // of 4096 the last call brings 576 bytes.
    EXPECT_EQ(digest(std::string(1'000'000, 'a'), 4096),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

// Protobuf pieces for a hand-made ONNX file.
std::string varint(std::uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // The loop tests at its end so that 0 still yields one byte.
  std::string out;
  do {
    out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
  return out;
}
// Wire type 2: tag, length, then the payload, which may itself be a nested message. field(8, "w")
// gives 42 01 and the letter.
std::string field(int number, const std::string& payload) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + payload;
}
// Wire type 0, a bare varint after the tag: number_field(1, 8) gives 08 08.
std::string number_field(int number, std::uint64_t value) {
  return varint(static_cast<std::uint64_t>(number) << 3) + varint(value);
}
// An ONNX tensor with a name (8) and key and value pairs for external data (13). Only
// data_location (14) set to 1 declares the data external; without it the location is present but
// must be ignored.
std::string tensor(const std::string& location, bool external) {
  std::string t = field(8, "w") + field(13, field(1, "location") + field(2, location)) +
                  field(13, field(1, "offset") + field(2, "0"));
  if (external) t += number_field(14, 1);
  return t;
}

TEST(OnnxExternalData, FindsEveryLocationWithoutReadingWeights) {
  const TempDir tmp;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed to the reader.
    std::ofstream(tmp.path() / name, std::ios::binary) << bytes;
    return (tmp.path() / name).string();
  };
  // Initializers, a Constant node's tensor inside a subgraph, raw weights kept inline, and a
  // location written on a tensor that keeps its data inline.
  const std::string constant = field(1, field(5, field(5, tensor("node.bin", true))));
  // A node (1) with an attribute (5) whose graph (6) holds the Constant node, so finding
  // "node.bin" takes a descent into nested graphs and not just a pass over the initializers.
  const std::string subgraph = field(1, field(5, field(6, constant)));
  // Two tensors share one location, which must be reported once. The 5000 inline bytes are raw
  // data the search has to step over.
  const std::string graph = field(5, tensor("model.onnx_data", true)) + field(5, tensor("model.onnx_data", true)) +
                            field(5, field(8, "inline") + field(9, std::string(5000, '\1'))) +
                            field(5, tensor("ignored.bin", false)) + subgraph;
  const std::string model = number_field(1, 8) + field(2, "producer") + field(7, graph);
  EXPECT_THAT(*external_data_files(write("m.onnx", model)), ElementsAre("model.onnx_data", "node.bin"));
  // A readable model without external data gives an empty list, which callers can tell from the
  // nullopt of a file that cannot be read.
  EXPECT_THAT(*external_data_files(write("plain.onnx", number_field(1, 8) + field(7, field(1, "")))), ElementsAre());
  // Three bytes short, the length declared for the graph runs past the end of the file, so the
  // result must be nullopt and not a partial list.
  EXPECT_EQ(external_data_files(write("cut.onnx", model.substr(0, model.size() - 3))), std::nullopt);
  EXPECT_EQ(external_data_files(write("text.onnx", "not a model at all")), std::nullopt);
  EXPECT_EQ(external_data_files((tmp.path() / "missing.onnx").string()), std::nullopt);

  for (const char* safe : {"model.onnx_data", "weights/part-1.bin"}) EXPECT_TRUE(is_safe_location(safe)) << safe;
  // An accepted location is relative and made of plain parts joined by single forward slashes. The
  // cases here break that by being empty or absolute, by "..", at the start or in the middle, by
  // an empty part, by "." and by a backslash.
  for (const char* unsafe : {"", "/etc/passwd", "../x", "a/../b", "a//b", "./x", "a\\b"}) {
    EXPECT_FALSE(is_safe_location(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace tavrin::hub
