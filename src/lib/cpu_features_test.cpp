/*
 * Checks the feature list, the environment variable that replaces detection, and the int8 warning.
 * The features are built by hand or set through the variable, so the expected values hold on any
 * machine; the detected ones are compared only with a second detection.
 */
#include "src/lib/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(CpuFeatures, ParsesTheNamesItPrints) {
  const struct {
    const char* list;
    std::optional<CpuFeatures> expected;
  } cases[] = {
      {"", CpuFeatures{}},
      {"avx2", CpuFeatures{.avx2 = true}},
      {"avx2,avx512_vnni", CpuFeatures{.avx2 = true, .avx512_vnni = true}},
      {"avx2,avx_vnni,", CpuFeatures{.avx2 = true, .avx_vnni = true}},
      {"amx_int8,avx2", CpuFeatures{.avx2 = true, .amx_int8 = true}},
      {"avx2,vnni", std::nullopt},
      {"AVX2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cpu_features(c.list), c.expected) << c.list;
    if (c.expected) {
      // Compares the parsed features and not the text, because to_string has a fixed order:
      // "amx_int8,avx2" comes back as "avx2,amx_int8".
      EXPECT_EQ(parse_cpu_features(to_string(*c.expected)), c.expected) << c.list;
    }
  }
}

// Tests fake the processor through the variable; a list it cannot read is ignored.
TEST(CpuFeatures, TheVariableStandsInForTheProcessor) {
  const char* before = std::getenv("TAVRIN_CPU_FEATURES");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("TAVRIN_CPU_FEATURES");
  const CpuFeatures real = cpu_features();
  EXPECT_EQ(real, detect_cpu_features());
  ::setenv("TAVRIN_CPU_FEATURES", "avx2", 1);
  EXPECT_EQ(cpu_features(), CpuFeatures{.avx2 = true});
  ::setenv("TAVRIN_CPU_FEATURES", "", 1);
  // Set but empty is a valid list of no features, which differs from an unset variable.
  EXPECT_EQ(cpu_features(), CpuFeatures{});
  ::setenv("TAVRIN_CPU_FEATURES", "no-such-feature", 1);
  EXPECT_EQ(cpu_features(), real);
  // The variable is shared by the whole process, so it is put back for later tests, or removed if
  // it was not set before.
  if (saved) {
    ::setenv("TAVRIN_CPU_FEATURES", saved->c_str(), 1);
  } else {
    ::unsetenv("TAVRIN_CPU_FEATURES");
  }
}

TEST(Int8Form, WarnsOnlyForFullRangeWeightsWithoutVnni) {
  const CpuFeatures avx2{.avx2 = true};
  // One CPU for each of the three flags that count as VNNI, the last with two of them at once.
  const CpuFeatures vnni_cpus[] = {{.avx2 = true, .avx512_vnni = true},
                                   {.avx2 = true, .avx_vnni = true},
                                   {.avx2 = true, .avx512_vnni = true, .amx_int8 = true}};
  // "s8x" shows that a part must match whole, and the joined forms show that one full-range part
  // is enough.
  const struct {
    std::string form;
    bool saturates_without_vnni;
  } cases[] = {
      {"s8", true},         {"qdq-s8s8", true},      {"s8-7bit", false}, {"u8u8", false},
      {"s8-7bit+s8", true}, {"u8u8+s8-7bit", false}, {"", false},        {"s8x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(int8_form::can_saturate(c.form, avx2), c.saturates_without_vnni);
    // The second entry holds "s8" under another key, so a warning for a harmless form would mean
    // the wrong key was read.
    const std::map<std::string, std::string> metadata = {{"tavrin_quantization", c.form}, {"other", "s8"}};
    const auto warning = int8_form_warning(metadata, avx2);
    EXPECT_EQ(!warning.empty(), c.saturates_without_vnni);
    if (!warning.empty()) {
      // One line that names the option which avoids it.
      EXPECT_NE(warning.find("--form s8-7bit"), std::string::npos) << warning;
      EXPECT_EQ(warning.find('\n'), std::string::npos);
    }
    for (const auto& cpu : vnni_cpus) {
      EXPECT_FALSE(int8_form::can_saturate(c.form, cpu)) << to_string(cpu);
      EXPECT_EQ(int8_form_warning(metadata, cpu), "") << to_string(cpu);
    }
  }
  // Float models, and int8 models from other tools, say nothing of their form.
  EXPECT_EQ(int8_form_warning({}, avx2), "");
  EXPECT_EQ(int8_form_warning({{"quantization", "s8"}}, avx2), "");
  // The file's own text never reaches the terminal.
  const auto warning = int8_form_warning({{"tavrin_quantization", "\x1b[31m+s8"}}, avx2);
  // The unknown first part is passed over and the warning quotes the matching constant.
  EXPECT_NE(warning.find("'s8'"), std::string::npos);
  EXPECT_EQ(warning.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tavrin
