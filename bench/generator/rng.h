// The generator's own pseudo-random source: xoshiro256** seeded by splitmix64.
// Only integer arithmetic and IEEE basic operations, so a seed gives the same
// numbers on every platform and library version (no <random> distributions,
// no libm). One instance per stream; not shared between threads.
#pragma once

#include <cstdint>
#include <string>

namespace gen {

inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Rng {
 public:
  // `stream` separates independent sequences drawn from one seed.
  Rng(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t sm = seed ^ (stream * 0xd1b54a32d192ed03ULL);
    for (auto& word : s_) word = splitmix64(sm);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Uniform integer in [lo, hi]; lo when hi < lo.
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % span);
  }

  bool chance(double p) { return uniform() < p; }

  // Roughly normal (Irwin-Hall of four uniforms): bounded at +-3.46 sd.
  double normal(double mean, double sd) {
    const double sum = uniform() + uniform() + uniform() + uniform();
    return mean + sd * (sum - 2.0) * 1.7320508075688772;
  }

  // A skewed positive amount: most draws small, a long tail up to `max`.
  double skewed(double min, double max) {
    const double u = uniform();
    return min + (max - min) * u * u * u;
  }

  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }

  template <typename Vec>
  const typename Vec::value_type& pick(const Vec& items) {
    return items[next() % items.size()];
  }

  // `digits` lowercase hexadecimal digits.
  std::string hex(int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    std::uint64_t bits = 0;
    for (int i = 0; i < digits; ++i) {
      if (i % 16 == 0) bits = next();
      out[static_cast<std::size_t>(i)] = kHex[bits & 15];
      bits >>= 4;
    }
    return out;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Rounded to `decimals` places (decimals <= 6); exact operations only, so the
// text of the result is the same everywhere.
inline double round_places(double value, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  const double scaled = value * scale;
  const double r = static_cast<double>(static_cast<std::int64_t>(scaled + (scaled < 0 ? -0.5 : 0.5)));
  return r / scale;
}

}  // namespace gen
