/*
 * Computes a 32-byte digest of a byte string. Ripemd256 pads the input into 64-byte blocks, feeds
 * each block to Compress, and writes out the eight state words. Compress runs two parallel lines
 * of four words for 64 steps each, using the word-order tables kR/kRp, the rotation tables kS/kSp
 * and one constant per round, and adds both lines back into the shared state h. Every word is read
 * and written little-endian.
 */
#include "client/ripemd256.h"

#include <string>

namespace kavu::client {

namespace {

// For each of the 64 left-line steps, which of the 16 message words is added; kRp does the same
// for the right line.
constexpr uint8_t kR[64] = {0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,
                            7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,
                            3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,
                            1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
constexpr uint8_t kRp[64] = {5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                             6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                             15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                             8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
// Left-line rotation amounts per step, all between 5 and 15, so Rol never shifts by 0 or 32; kSp
// holds the right line's amounts.
constexpr uint8_t kS[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                            7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                            11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                            11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr uint8_t kSp[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                             9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                             9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                             15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
// One additive constant per round of 16 steps, picked by j / 16; kKp serves the right line.
constexpr uint32_t kK[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr uint32_t kKp[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

// Rotates left by n; n must be 1..31, because shifting a 32-bit value by 32 is undefined.
uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The left line calls this with round 0..3 and the right line with 3 - round, so the right line
// uses the four mixes in reverse order.
uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    default:
      return (x & z) | (y & ~z);
  }
}

void Compress(uint32_t h[8], const uint8_t block[64]) {
  uint32_t x[16];
  // Loads the block as 16 little-endian words: bytes 01 02 03 04 give x[0] = 0x04030201.
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  uint32_t ap = h[4], bp = h[5], cp = h[6], dp = h[7];
  // Step j belongs to round j / 16. Each step computes a new word t and moves the line's registers
  // down one place (a←d, d←c, c←b, b←t).
  for (int j = 0; j < 64; ++j) {
    int round = j / 16;
    uint32_t t = Rol(a + F(round, b, c, d) + x[kR[j]] + kK[round], kS[j]);
    a = d;
    d = c;
    c = b;
    b = t;
    t = Rol(ap + F(3 - round, bp, cp, dp) + x[kRp[j]] + kKp[round], kSp[j]);
    ap = dp;
    dp = cp;
    cp = bp;
    bp = t;
    // After each round the two lines trade one word.
    if (j == 15) std::swap(a, ap);
    if (j == 31) std::swap(b, bp);
    if (j == 47) std::swap(c, cp);
    if (j == 63) std::swap(d, dp);
  }
  // Both lines are added into h word by word with wraparound, so each block's result carries into
  // the next block.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += ap;
  h[5] += bp;
  h[6] += cp;
  h[7] += dp;
}

}  // namespace

std::array<uint8_t, 32> Ripemd256(std::string_view data) {
  uint32_t h[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                   0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
  // Padding is one 0x80 byte, then zeros up to 56 mod 64, then the bit length as 8 little-endian
  // bytes. A 3-byte input becomes 3+1+52+8 = 64 bytes, one block. A 56-byte input reaches 57, pads
  // to 120 and adds 8 for 128 bytes, two blocks.
  std::string padded(data);
  uint64_t bits = uint64_t(data.size()) * 8;
  padded += '\x80';
  while (padded.size() % 64 != 56) padded += '\0';
  for (int i = 0; i < 8; ++i) padded += static_cast<char>(bits >> (8 * i));
  // The padded size is always a multiple of 64, so every Compress call reads a full block.
  for (size_t off = 0; off < padded.size(); off += 64) {
    Compress(h, reinterpret_cast<const uint8_t*>(padded.data() + off));
  }
  std::array<uint8_t, 32> out{};
  // Writes h[0]..h[7] little-endian, 4 bytes each, into the 32 output bytes.
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  }
  return out;
}

}  // namespace kavu::client
