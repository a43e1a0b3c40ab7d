#include "core/stats.h"

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"

namespace core {

namespace {

// Scratch integers reused by each thread, so the exact paths allocate nothing
// once warm.
struct Scratch {
  mpz_t a, b, c, d, e, t;
  Scratch() { mpz_inits(a, b, c, d, e, t, nullptr); }
  ~Scratch() { mpz_clears(a, b, c, d, e, t, nullptr); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The double nearest to (q + f) * 2^exp2, q > 0 an integer and f in [0, 1)
// with f > 0 exactly when `sticky`; q must carry at least 55 significant bits
// unless the value is exact (sticky false and q below 2^53). Ties to even,
// subnormals and overflow included.
double round_scaled(mpz_t q, bool sticky, long exp2) {
  long bits = static_cast<long>(mpz_sizeinbase(q, 2));
  long lsb = exp2 + bits - 53;  // exponent of the last kept bit
  if (lsb < -1074) lsb = -1074;
  long shift = lsb - exp2;
  if (shift <= 0) {
    // q fits in 53 bits: exact.
    return std::ldexp(mpz_get_d(q), static_cast<int>(exp2));
  }
  Scratch& s = scratch();
  bool half = mpz_tstbit(q, static_cast<mp_bitcnt_t>(shift - 1));
  bool below = sticky || mpz_scan1(q, 0) < static_cast<mp_bitcnt_t>(shift - 1);
  mpz_tdiv_q_2exp(s.t, q, static_cast<mp_bitcnt_t>(shift));
  if (half && (below || mpz_odd_p(s.t))) mpz_add_ui(s.t, s.t, 1);
  double m = mpz_get_d(s.t);  // at most 2^53: exact
  if (lsb > 2000) return std::numeric_limits<double>::infinity();
  return std::ldexp(m, static_cast<int>(lsb));
}

// A finite value as (-1)^neg * m * 2^e with m odd (or 0), so that values like
// 1.0, 0.5 or 12 scale to small integers.
struct Parts {
  bool neg;
  std::uint64_t m;
  long e;
};

Parts decompose(const Number& v) {
  Parts p{false, 0, 0};
  switch (v.kind) {
    case Number::Kind::Int:
      p.neg = v.i < 0;
      p.m = p.neg ? 0 - static_cast<std::uint64_t>(v.i) : static_cast<std::uint64_t>(v.i);
      break;
    case Number::Kind::UInt:
      p.m = v.u;
      break;
    case Number::Kind::Float: {
      std::uint64_t bits;
      std::memcpy(&bits, &v.d, sizeof bits);
      p.neg = bits >> 63;
      long ex = static_cast<long>((bits >> 52) & 0x7ff);
      p.m = bits & ((std::uint64_t{1} << 52) - 1);
      if (ex == 0) {
        p.e = -1074;
      } else {
        p.m |= std::uint64_t{1} << 52;
        p.e = ex - 1075;
      }
      break;
    }
  }
  if (p.m == 0) {
    p.e = 0;
    return p;
  }
  int tz = __builtin_ctzll(p.m);
  p.m >>= tz;
  p.e += tz;
  return p;
}

int bit_length(std::uint64_t m) { return m ? 64 - __builtin_clzll(m) : 0; }

// The values as integers X_i = value_i * 2^-emin. `max_bits` is the widest X_i.
struct Scaled {
  long emin = 0;
  long max_bits = 0;
};

Scaled scale_of(std::span<const Parts> parts) {
  Scaled sc;
  bool any = false;
  for (const Parts& p : parts) {
    if (p.m == 0) continue;
    if (!any || p.e < sc.emin) sc.emin = p.e;
    any = true;
  }
  for (const Parts& p : parts)
    if (p.m) sc.max_bits = std::max(sc.max_bits, bit_length(p.m) + (p.e - sc.emin));
  return sc;
}

// The parts of every value and their common scale; no allocation for the
// usual window sizes.
struct Decomposed {
  explicit Decomposed(std::span<const Number> values) {
    if (values.size() > std::size(inline_)) {
      heap_.resize(values.size());
      parts = heap_.data();
    }
    for (size_t k = 0; k < values.size(); ++k) parts[k] = decompose(values[k]);
    scale = scale_of({parts, values.size()});
  }
  Decomposed(const Decomposed&) = delete;
  Decomposed& operator=(const Decomposed&) = delete;

  Parts* parts = inline_;
  Scaled scale;

 private:
  Parts inline_[64];
  std::vector<Parts> heap_;
};

void load_scaled(mpz_t out, const Parts& p, long emin) {
  mpz_set_ui(out, p.m);
  if (p.m) mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(p.e - emin));
  if (p.neg) mpz_neg(out, out);
}

void set_u128(mpz_t out, unsigned __int128 v) {
  std::uint64_t limbs[2] = {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  mpz_import(out, 2, -1, sizeof(std::uint64_t), 0, 0, limbs);
}

// Unsigned 256-bit integer, little-endian 64-bit words: just enough for sums of
// squares of values up to 2^100.
struct U256 {
  std::uint64_t w[4] = {0, 0, 0, 0};

  void add(const U256& o) {
    unsigned __int128 carry = 0;
    for (int k = 0; k < 4; ++k) {
      carry += static_cast<unsigned __int128>(w[k]) + o.w[k];
      w[k] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  void sub(const U256& o) {  // requires *this >= o
    unsigned __int128 borrow = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned __int128 d = static_cast<unsigned __int128>(w[k]) - o.w[k] - borrow;
      w[k] = static_cast<std::uint64_t>(d);
      borrow = (d >> 64) ? 1 : 0;
    }
  }
  void mul_small(std::uint64_t f) {
    unsigned __int128 carry = 0;
    for (int k = 0; k < 4; ++k) {
      carry += static_cast<unsigned __int128>(w[k]) * f;
      w[k] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  static U256 square(unsigned __int128 x) {
    std::uint64_t a0 = static_cast<std::uint64_t>(x), a1 = static_cast<std::uint64_t>(x >> 64);
    unsigned __int128 p00 = static_cast<unsigned __int128>(a0) * a0;
    unsigned __int128 p01 = static_cast<unsigned __int128>(a0) * a1;
    unsigned __int128 p11 = static_cast<unsigned __int128>(a1) * a1;
    U256 r;
    r.w[0] = static_cast<std::uint64_t>(p00);
    unsigned __int128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) * static_cast<unsigned __int128>(2);
    r.w[1] = static_cast<std::uint64_t>(mid);
    unsigned __int128 hi = (mid >> 64) + (p01 >> 64) * 2 + static_cast<std::uint64_t>(p11);
    r.w[2] = static_cast<std::uint64_t>(hi);
    r.w[3] = static_cast<std::uint64_t>((hi >> 64) + static_cast<std::uint64_t>(p11 >> 64));
    return r;
  }
};

// Nearest double to num / den * 2^exp2 (den > 0).
double divide_round(mpz_t num, mpz_t den, long exp2) {
  int sign = mpz_sgn(num);
  if (sign == 0) return 0.0;
  Scratch& s = scratch();
  mpz_abs(s.c, num);
  long nb = static_cast<long>(mpz_sizeinbase(s.c, 2));
  long db = static_cast<long>(mpz_sizeinbase(den, 2));
  long k = 56 + db - nb;
  if (k < 0) k = 0;
  mpz_mul_2exp(s.c, s.c, static_cast<mp_bitcnt_t>(k));
  mpz_tdiv_qr(s.d, s.c, s.c, den);
  bool sticky = mpz_sgn(s.c) != 0;
  double r = round_scaled(s.d, sticky, exp2 - k);
  return sign < 0 ? -r : r;
}

bool all_finite(std::span<const Number> values, double* nonfinite_result) {
  bool nan = false, pinf = false, ninf = false;
  for (const Number& v : values) {
    if (v.kind != Number::Kind::Float) continue;
    if (std::isnan(v.d)) nan = true;
    else if (v.d == std::numeric_limits<double>::infinity()) pinf = true;
    else if (v.d == -std::numeric_limits<double>::infinity()) ninf = true;
  }
  if (!(nan || pinf || ninf)) return true;
  if (nan || (pinf && ninf)) *nonfinite_result = std::numeric_limits<double>::quiet_NaN();
  else *nonfinite_result = pinf ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  return false;
}

// The mean of integers without scaling: exact when whole, one IEEE division
// when the sum fits a double. False when neither applies.
bool int_mean_fast(std::span<const Number> values, Number& out) {
  __int128 sum = 0;
  for (const Number& v : values) {
    if (!v.is_int()) return false;
    sum += v.kind == Number::Kind::UInt ? static_cast<__int128>(v.u) : v.i;
  }
  const __int128 nn = static_cast<__int128>(values.size());
  if (sum % nn == 0) {
    __int128 q = sum / nn;  // between the smallest and largest value: fits
    out = q > INT64_MAX ? Number::of_uint(static_cast<std::uint64_t>(q)) : Number::of_int(static_cast<std::int64_t>(q));
    return true;
  }
  constexpr __int128 kExact = static_cast<__int128>(1) << 53;
  if (sum > -kExact && sum < kExact && nn < kExact) {
    out = Number::of_float(static_cast<double>(sum) / static_cast<double>(values.size()));  // one rounding
    return true;
  }
  return false;
}

bool fits_fixed_width(const Scaled& sc, size_t n) { return sc.max_bits <= 100 && n < (size_t{1} << 20); }

// One pass over the scaled integers X: S = sum(X) into s.a and, when
// `squares`, A = n*sum(X^2) - S^2 (n^2 times the variance) into s.e.
void scaled_sums(const Decomposed& d, size_t n, bool squares) {
  const Parts* parts = d.parts;
  const Scaled& sc = d.scale;
  Scratch& s = scratch();
  if (fits_fixed_width(sc, n)) {
    // Fixed-width path: |S| < 2^121, sum of squares < 2^221, n*Q < 2^241.
    __int128 sum = 0;
    U256 q;
    for (size_t k = 0; k < n; ++k) {
      if (!parts[k].m) continue;
      unsigned __int128 x = static_cast<unsigned __int128>(parts[k].m) << (parts[k].e - sc.emin);
      sum += parts[k].neg ? -static_cast<__int128>(x) : static_cast<__int128>(x);
      if (squares) q.add(U256::square(x));
    }
    unsigned __int128 abs_sum = sum < 0 ? -static_cast<unsigned __int128>(sum) : static_cast<unsigned __int128>(sum);
    set_u128(s.a, abs_sum);
    if (sum < 0) mpz_neg(s.a, s.a);
    if (squares) {
      q.mul_small(n);
      q.sub(U256::square(abs_sum));
      mpz_import(s.e, 4, -1, sizeof(std::uint64_t), 0, 0, q.w);
    }
    return;
  }
  mpz_set_ui(s.a, 0);
  mpz_set_ui(s.e, 0);
  for (size_t k = 0; k < n; ++k) {
    load_scaled(s.b, parts[k], sc.emin);
    mpz_add(s.a, s.a, s.b);
    if (squares) mpz_addmul(s.e, s.b, s.b);
  }
  if (squares) {
    mpz_mul_ui(s.e, s.e, n);
    mpz_submul(s.e, s.a, s.a);
  }
}

// The correctly rounded mean, from S in s.a (leaves s.a and s.e alone).
double mean_from_sums(const Decomposed& d, size_t n) {
  Scratch& s = scratch();
  mpz_set_ui(s.b, n);
  return divide_round(s.a, s.b, d.scale.emin);
}

// The correctly rounded standard deviation, from A in s.e.
double pstdev_from_sums(const Decomposed& d, size_t n) {
  Scratch& s = scratch();
  if (mpz_sgn(s.e) == 0) return 0.0;
  // sd = sqrt(A) / n * 2^emin. R = floor(sqrt(A * 4^k / n^2)) carries 55+ bits;
  // floor(sqrt(floor(x))) == floor(sqrt(x)), and the root is exact only when
  // both the division and the square root are.
  long ab = static_cast<long>(mpz_sizeinbase(s.e, 2));
  long nb = 0;
  for (size_t m = n; m; m >>= 1) ++nb;
  long k = (2 * (57 + nb) - ab + 1) / 2;
  if (k < 0) k = 0;
  mpz_mul_2exp(s.c, s.e, static_cast<mp_bitcnt_t>(2 * k));
  mpz_set_ui(s.b, n);
  mpz_mul(s.b, s.b, s.b);
  mpz_tdiv_qr(s.d, s.c, s.c, s.b);  // d = floor(B / n^2), c = remainder
  bool sticky = mpz_sgn(s.c) != 0;
  mpz_sqrtrem(s.b, s.c, s.d);
  sticky = sticky || mpz_sgn(s.c) != 0;
  return round_scaled(s.b, sticky, d.scale.emin - k);
}

}  // namespace

Number exact_mean(std::span<const Number> values) {
  if (values.empty()) throw Error("mean requires at least one data point");
  Number mean;
  if (int_mean_fast(values, mean)) return mean;
  double special;
  if (!all_finite(values, &special)) return Number::of_float(special);
  Decomposed d(values);
  scaled_sums(d, values.size(), false);
  return Number::of_float(mean_from_sums(d, values.size()));
}

double exact_pstdev(std::span<const Number> values) {
  if (values.empty()) throw Error("pstdev requires at least one data point");
  double special;
  if (!all_finite(values, &special)) return std::numeric_limits<double>::quiet_NaN();
  if (values.size() == 1) return 0.0;
  Decomposed d(values);
  scaled_sums(d, values.size(), true);
  return pstdev_from_sums(d, values.size());
}

MeanPstdev exact_mean_pstdev(std::span<const Number> values) {
  if (values.empty()) throw Error("mean requires at least one data point");
  MeanPstdev r;
  double special;
  if (!all_finite(values, &special)) {
    r.mean = Number::of_float(special);
    r.pstdev = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  const bool fast_mean = int_mean_fast(values, r.mean);
  if (fast_mean && values.size() == 1) return r;
  Decomposed d(values);
  const bool spread = values.size() >= 2;
  scaled_sums(d, values.size(), spread);
  if (!fast_mean) r.mean = Number::of_float(mean_from_sums(d, values.size()));
  r.pstdev = spread ? pstdev_from_sums(d, values.size()) : 0.0;
  return r;
}

}  // namespace core
