/*
 * Formats two 64-bit random draws as UUID text, with the version digit fixed at 4 and the variant
 * bits at 10.
 */
#include "src/pipelines/random_id.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace tavrin::pipelines {

std::string random_id() {
  // One generator per thread, seeded on first use, so calls need no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::uint64_t high = generator();
  const std::uint64_t low = generator();
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFFu), static_cast<unsigned>(high & 0xFFFu),
                static_cast<unsigned>(0x8000u | ((low >> 48) & 0x3FFFu)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return out;
}

}  // namespace tavrin::pipelines
