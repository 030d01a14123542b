/*
 * Computes SHA-256 digests of data that arrives in pieces of any size. Input gathers in a 64-byte
 * buffer only when it doesn't fill a block; whole blocks go straight from the caller's memory to
 * the compression step. That step has two forms, one with processor instructions and one in plain
 * integer code, which read and write the same state layout, so the choice doesn't change the
 * digest. Finishing feeds the padding through the same update path, which is why an object gives
 * one digest and is then used up.
 */
#include "src/lib/sha256.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tavrin {
namespace {

// One word per round, in round order and contiguous: the accelerated path loads four neighbours at
// once from index 4 * i, the portable path takes one at a time.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, since n = 0 would shift by the full 32 bits, which is undefined;
// the calls below use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(std::array<std::uint32_t, 8>& state, const unsigned char* block);

#if defined(__x86_64__)
// The SHA extensions: four rounds per pair of sha256rnds2, the message schedule by
// sha256msg1/msg2. The state is kept as ABEF and CDGH, as the instructions want it.
[[gnu::target("sha,sse4.1")]] void compress_sha_ni(std::array<std::uint32_t, 8>& state, const unsigned char* data,
                                                   std::size_t count) {
  // Message words are big-endian in the input, so this mask reverses the four bytes within each
  // 32-bit lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  // From the high lane down the two loads now read CDAB and EFGH; taking AB with EF and CD with GH
  // gives the two registers the round instruction works on.
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    // Each entry holds four schedule words, so the 16 entries cover all 64 rounds.
    __m128i w[16];
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
      } else {
        // The second operand picks the words seven places back: for i = 4, which makes words 16 to
        // 19, it joins w[2] and w[3] into words 9 to 12. The last term depends on words of this
        // same group, so sha256msg2 has to come after the addition.
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]),
                                              _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
        w[i] = _mm_sha256msg2_epu32(partial, w[i - 1]);
      }
      __m128i message = _mm_add_epi32(
          w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[static_cast<std::size_t>(4 * i)])));
      // Two rounds turn the old ABEF into the new CDGH, so only the other half is computed and it
      // lands in the variable named cdgh. The second call swaps the roles back, and both names are
      // right again after each four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // The round instruction reads only the low two words of the message, so the upper two are
      // moved down for the second pair.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the reordering done before the loop, so that state is again a to h in memory, as the
  // portable code and the digest expect.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// cpuid itself: clang's __builtin_cpu_supports knows no "sha".
bool has_sha_instructions() {
  // Asked once per process and then remembered. Leaf 1 is checked for SSE4.1 because the
  // accelerated function uses that as well as the SHA instructions.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & (1u << 29)) != 0;  // SHA extensions
  }();
  return has;
}
#else
bool has_sha_instructions() { return false; }
#endif

}  // namespace

// The caller's wish and the processor's ability are combined here, so compress needs to test only
// one flag.
Sha256::Sha256(bool accelerated)
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      accelerated_(accelerated && has_sha_instructions()) {}

void Sha256::compress(const unsigned char* blocks, std::size_t count) {
#if defined(__x86_64__)
  if (accelerated_) {
    compress_sha_ni(state_, blocks, count);
    return;
  }
#endif
  // Blocks must go in order, because each one starts from the state the previous one left.
  for (std::size_t i = 0; i < count; ++i) compress_portable(state_, blocks + 64 * i);
}

namespace {

void compress_portable(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  // Each later word mixes four earlier ones, 16, 15, 7 and 2 places back, so the array has to be
  // filled in rising order. Sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                             kRound[static_cast<std::size_t>(i)] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h up to a, so each variable is read before it is overwritten; e and a
    // take the new sums.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

// Between calls buffered_ is below 64. Example: with 60 bytes waiting and 100 arriving, 4 complete
// the buffer, 64 of the remaining 96 are compressed in place and 32 are kept.
void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    // The input ran out before the block was full, so nothing is left for the code below, which
    // would overwrite the buffer from its start.
    if (buffered_ < buffer_.size()) return;
    compress(buffer_.data(), 1);
    buffered_ = 0;
  }
  const std::size_t whole = size / 64;
  if (whole > 0) compress(bytes, whole);
  bytes += whole * 64;
  size -= whole * 64;
  std::memcpy(buffer_.data(), bytes, size);
  buffered_ = size;
}

std::string Sha256::hex_digest() {
  // Taken before padding, since each update below also adds to length_.
  const std::uint64_t bits = length_ * 8;
  const unsigned char pad = 0x80;
  // For the 3 bytes "abc" the marker makes 4, 52 zeros bring the buffer to 56 and the length fills
  // the block. With 56 bytes already waiting, the zeros run through the end of that block and on
  // to 56 in a second one.
  update(&pad, 1);
  const unsigned char zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  unsigned char tail[8];
  // Most significant byte first, as the standard wants: i = 0 shifts by 56.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(tail, 8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint32_t word : state_) {
    // The highest four bits come first, giving eight digits a word and 64 in all.
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
  }
  return out;
}

std::string sha256_of_file(const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  // An empty file does open and gets the 64-digit digest of no data, so an empty result stands for
  // failure only.
  if (!file) return {};
  Sha256 hash;
  std::vector<char> block(1 << 20);
  std::size_t got = 0;
  while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) hash.update(block.data(), got);
  // fread also returns 0 on an error, so without this check a partly read file would get a digest
  // of its first part.
  if (std::ferror(file.get())) return {};
  return hash.hex_digest();
}

}  // namespace tavrin
