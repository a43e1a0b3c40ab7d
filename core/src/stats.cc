#include "core/stats.h"

#include <gmp.h>

#include <cmath>
#include <limits>

#include "core/errors.h"

namespace core {

namespace {

// Scratch integers reused by each thread, so the exact paths allocate nothing
// once warm.
struct Scratch {
  mpz_t a, b, c, d, t;
  Scratch() { mpz_inits(a, b, c, d, t, nullptr); }
  ~Scratch() { mpz_clears(a, b, c, d, t, nullptr); }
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

// Loads every value as the integer value * 2^-emin into s.a[...]; returns emin.
// Integers have exponent 0; a double m * 2^e (m a 53-bit integer) has e.
long common_exponent(std::span<const Number> values) {
  long emin = 0;
  bool any = false;
  for (const Number& v : values) {
    long e = 0;
    if (v.kind == Number::Kind::Float && v.d != 0.0) {
      int ex;
      std::frexp(v.d, &ex);
      e = ex - 53;
    }
    if (!any || e < emin) emin = e;
    any = true;
  }
  return emin > 0 ? 0 : emin;
}

void load_scaled(mpz_t out, const Number& v, long emin) {
  switch (v.kind) {
    case Number::Kind::Int:
      mpz_set_si(out, v.i);
      mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(-emin));
      return;
    case Number::Kind::UInt:
      mpz_set_ui(out, v.u);
      mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(-emin));
      return;
    case Number::Kind::Float: {
      if (v.d == 0.0) {
        mpz_set_ui(out, 0);
        return;
      }
      int ex;
      double fr = std::frexp(v.d, &ex);
      mpz_set_d(out, std::ldexp(fr, 53));  // exact 53-bit integer
      long shift = (ex - 53) - emin;
      mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(shift));
      return;
    }
  }
}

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

}  // namespace

Number exact_mean(std::span<const Number> values) {
  if (values.empty()) throw Error("mean requires at least one data point");
  const size_t n = values.size();
  bool ints = true;
  for (const Number& v : values) ints = ints && v.is_int();

  if (ints) {
    __int128 sum = 0;
    for (const Number& v : values) sum += v.kind == Number::Kind::UInt ? static_cast<__int128>(v.u) : v.i;
    __int128 nn = static_cast<__int128>(n);
    if (sum % nn == 0) {
      __int128 q = sum / nn;  // between the smallest and largest value: fits
      if (q >= 0 && q > INT64_MAX) return Number::of_uint(static_cast<std::uint64_t>(q));
      return Number::of_int(static_cast<std::int64_t>(q));
    }
    constexpr __int128 kExact = static_cast<__int128>(1) << 53;
    if (sum > -kExact && sum < kExact && nn < kExact)
      return Number::of_float(static_cast<double>(sum) / static_cast<double>(n));  // one rounding
  } else {
    double special;
    if (!all_finite(values, &special)) return Number::of_float(special);
  }

  Scratch& s = scratch();
  long emin = common_exponent(values);
  mpz_set_ui(s.a, 0);
  for (const Number& v : values) {
    load_scaled(s.b, v, emin);
    mpz_add(s.a, s.a, s.b);
  }
  mpz_set_ui(s.b, n);
  return Number::of_float(divide_round(s.a, s.b, emin));
}

double exact_pstdev(std::span<const Number> values) {
  if (values.empty()) throw Error("pstdev requires at least one data point");
  double special;
  if (!all_finite(values, &special)) return std::numeric_limits<double>::quiet_NaN();
  const size_t n = values.size();
  if (n == 1) return 0.0;

  // variance = (n*sum(x^2) - sum(x)^2) / n^2, on the values scaled to integers.
  Scratch& s = scratch();
  long emin = common_exponent(values);
  mpz_set_ui(s.a, 0);  // sum
  mpz_set_ui(s.c, 0);  // sum of squares
  for (const Number& v : values) {
    load_scaled(s.b, v, emin);
    mpz_add(s.a, s.a, s.b);
    mpz_addmul(s.c, s.b, s.b);
  }
  mpz_mul_ui(s.c, s.c, n);
  mpz_submul(s.c, s.a, s.a);  // A = n*Q - S^2 >= 0
  if (mpz_sgn(s.c) == 0) return 0.0;

  // sd = sqrt(A) / n * 2^emin. R = floor(sqrt(A * 4^k / n^2)) carries 55+ bits;
  // floor(sqrt(floor(x))) == floor(sqrt(x)), and the root is exact only when
  // both the division and the square root are.
  long ab = static_cast<long>(mpz_sizeinbase(s.c, 2));
  long nb = 0;
  for (size_t m = n; m; m >>= 1) ++nb;
  long k = (2 * (57 + nb) - ab + 1) / 2;
  if (k < 0) k = 0;
  mpz_mul_2exp(s.c, s.c, static_cast<mp_bitcnt_t>(2 * k));
  mpz_set_ui(s.b, n);
  mpz_mul(s.b, s.b, s.b);
  mpz_tdiv_qr(s.a, s.c, s.c, s.b);  // a = floor(B / n^2), c = remainder
  bool sticky = mpz_sgn(s.c) != 0;
  mpz_sqrtrem(s.d, s.c, s.a);
  sticky = sticky || mpz_sgn(s.c) != 0;
  return round_scaled(s.d, sticky, emin - k);
}

}  // namespace core
