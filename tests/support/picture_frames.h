#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavu::testing {

// A photo-like BGRX picture that never repeats from one step to the next: soft colour fields
// that drift with `step`, under a grain of random noise drawn anew each step.
inline void DrawPicture(uint32_t step, int width, int height, size_t stride, uint8_t* bgrx) {
  constexpr int kPeriod = 1024;
  static const auto wave = [] {
    struct Table {
      int v[kPeriod];
    } t{};
    for (int i = 0; i < kPeriod; ++i) {
      t.v[i] = static_cast<int>(std::lround(70.0 * std::sin(2.0 * M_PI * i / kPeriod)));
    }
    return t;
  }();
  uint32_t noise = 0x9E3779B9u * (step + 1);
  for (int y = 0; y < height; ++y) {
    uint8_t* p = bgrx + static_cast<size_t>(y) * stride;
    const int ry = wave.v[(y * 2 + step * 3) % kPeriod];
    const int gy = wave.v[(y + step * 5 + 300) % kPeriod];
    const int by = wave.v[(y * 3 + step * 2 + 700) % kPeriod];
    for (int x = 0; x < width; ++x, p += 4) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int grain = static_cast<int>(noise & 7) - 4;
      const int r = 128 + ry + wave.v[(x + step * 4) % kPeriod] / 2 + grain;
      const int g = 120 + gy + wave.v[(x * 2 + step * 7 + 100) % kPeriod] / 2 + grain;
      const int b = 110 + by + wave.v[(x * 3 + step + 500) % kPeriod] / 2 + grain;
      p[0] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
      p[1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
      p[2] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
      p[3] = 0xFF;
    }
  }
}

// The peak signal-to-noise ratio of `b` against `a`, two BGRX pictures of one size, over R, G
// and B, in dB (99 for equal pictures).
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c, ++n) {
      const double d = static_cast<double>(a[i + c]) - static_cast<double>(b[i + c]);
      sum += d * d;
    }
  }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

}  // namespace kavu::testing
