#include "data_handler/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace tevo::dh {

namespace {

// Plain complex arithmetic: std::complex's multiply checks for NaN results on every product.
inline cplx add(cplx a, cplx b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline cplx sub(cplx a, cplx b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline cplx mul(cplx a, cplx b) noexcept {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline cplx scale(cplx a, double f) noexcept { return {a.re * f, a.im * f}; }
inline cplx conj(cplx a) noexcept { return {a.re, -a.im}; }
// -i * a and i * a
inline cplx mul_neg_i(cplx a) noexcept { return {a.im, -a.re}; }
inline cplx mul_i(cplx a) noexcept { return {-a.im, a.re}; }

// exp(-2 pi i k / n) for k = 0 .. n-1. Each angle is folded into [0, pi/4] by the octant symmetries
// and evaluated in long double, so every root is within about half an ulp.
std::vector<cplx> unit_roots(std::size_t n) {
  std::vector<cplx> out(n);
  if (n == 0) return out;
  constexpr long double quarter_pi = 0.785398163397448309615660845819875721L;
  // The folded numerators u are multiples of g = gcd(8, n): memoise cos and sin of (pi/4) u / n.
  const std::size_t g = std::gcd<std::size_t, std::size_t>(8, n);
  std::vector<cplx> memo(n / g + 1);
  for (std::size_t j = 0; j < memo.size(); ++j) {
    const long double phi = quarter_pi * static_cast<long double>(j * g) / static_cast<long double>(n);
    memo[j] = {static_cast<double>(std::cos(phi)), static_cast<double>(std::sin(phi))};
  }
  // angle = (pi/4) * (o + r/n) with 8k = o n + r, stepped without divisions
  std::size_t o = 0, r = 0;
  for (std::size_t k = 0; k < n; ++k, r += 8) {
    while (r >= n) {
      r -= n;
      ++o;
    }
    const cplx cs = memo[((o & 1u) ? n - r : r) / g];  // {cos phi, sin phi}
    double c = 0.0, s = 0.0;
    switch (o & 7u) {
      case 0: c = cs.re; s = cs.im; break;
      case 1: c = cs.im; s = cs.re; break;
      case 2: c = -cs.im; s = cs.re; break;
      case 3: c = -cs.re; s = cs.im; break;
      case 4: c = -cs.re; s = -cs.im; break;
      case 5: c = -cs.im; s = -cs.re; break;
      case 6: c = cs.im; s = -cs.re; break;
      default: c = cs.re; s = -cs.im; break;
    }
    out[k] = {c, -s};
  }
  return out;
}

// ---- direct mixed-radix plan ------------------------------------------------------------------

// One Stockham pass (decimation in frequency, self-sorting): the current length n_cur = radix * m
// is transformed for s interleaved sequences at once.
struct stage {
  std::size_t radix;
  std::size_t m;
  std::size_t s;
  std::size_t tw;     // offset of this pass's twiddles: m * (radix - 1) values
  std::size_t roots;  // generic radix only: offset of its radix roots of unity
};

std::vector<std::size_t> factorise(std::size_t n) {
  std::vector<std::size_t> f;
  while (n % 4 == 0) {
    f.push_back(4);
    n /= 4;
  }
  if (n % 2 == 0) {
    f.push_back(2);
    n /= 2;
  }
  for (std::size_t p = 3; p * p <= n; p += 2) {
    while (n % p == 0) {
      f.push_back(p);
      n /= p;
    }
  }
  if (n > 1) f.push_back(n);
  return f;
}

// A rough operation count: the hand-written radices cost about their size per value and pass;
// the generic one a little more.
double direct_cost(std::size_t n) {
  double c = 0.0;
  for (std::size_t f : factorise(n)) c += f <= 5 ? static_cast<double>(f) : 1.1 * static_cast<double>(f);
  return c * static_cast<double>(n);
}

constexpr double sqrt3_2 = 0.86602540378443864676;  // sin(pi/3)
// cos and sin of 2 pi/5 and 4 pi/5
constexpr double c5_1 = 0.30901699437494742410;
constexpr double c5_2 = -0.80901699437494742410;
constexpr double s5_1 = 0.95105651629515357212;
constexpr double s5_2 = 0.58778525229247312917;

struct butterfly2 {
  static constexpr std::size_t R = 2;
  void operator()(const cplx* a, cplx* b) const noexcept {
    b[0] = add(a[0], a[1]);
    b[1] = sub(a[0], a[1]);
  }
};
struct butterfly3 {
  static constexpr std::size_t R = 3;
  void operator()(const cplx* a, cplx* b) const noexcept {
    const cplx t = add(a[1], a[2]);
    b[0] = add(a[0], t);
    const cplx c = {a[0].re - 0.5 * t.re, a[0].im - 0.5 * t.im};
    const cplx u = scale(sub(a[1], a[2]), sqrt3_2);
    b[1] = add(c, mul_neg_i(u));
    b[2] = add(c, mul_i(u));
  }
};
struct butterfly4 {
  static constexpr std::size_t R = 4;
  void operator()(const cplx* a, cplx* b) const noexcept {
    const cplx t0 = add(a[0], a[2]);
    const cplx t1 = sub(a[0], a[2]);
    const cplx t2 = add(a[1], a[3]);
    const cplx t3 = sub(a[1], a[3]);
    b[0] = add(t0, t2);
    b[2] = sub(t0, t2);
    b[1] = add(t1, mul_neg_i(t3));
    b[3] = add(t1, mul_i(t3));
  }
};
struct butterfly5 {
  static constexpr std::size_t R = 5;
  void operator()(const cplx* a, cplx* b) const noexcept {
    const cplx t1 = add(a[1], a[4]);
    const cplx t2 = add(a[2], a[3]);
    const cplx t3 = sub(a[1], a[4]);
    const cplx t4 = sub(a[2], a[3]);
    b[0] = add(a[0], add(t1, t2));
    const cplx p1 = add(a[0], add(scale(t1, c5_1), scale(t2, c5_2)));
    const cplx q1 = add(scale(t3, s5_1), scale(t4, s5_2));
    const cplx p2 = add(a[0], add(scale(t1, c5_2), scale(t2, c5_1)));
    const cplx q2 = sub(scale(t3, s5_2), scale(t4, s5_1));
    b[1] = add(p1, mul_neg_i(q1));
    b[4] = add(p1, mul_i(q1));
    b[2] = add(p2, mul_neg_i(q2));
    b[3] = add(p2, mul_i(q2));
  }
};

// The fixed-radix loops are unrolled explicitly so that a and b live in registers at any
// optimisation level (-O2 alone leaves them in memory, at about half the speed).
#define TEVO_UNROLL _Pragma("GCC unroll 8")

template <class B>
void pass(const stage& st, const cplx* tw, const cplx* x, cplx* y) noexcept {
  constexpr std::size_t R = B::R;
  const std::size_t m = st.m, s = st.s;
  const B bf{};
  cplx a[R], b[R];
  // p = 0 has unit twiddles.
  for (std::size_t q = 0; q < s; ++q) {
    TEVO_UNROLL for (std::size_t j = 0; j < R; ++j) a[j] = x[q + s * (j * m)];
    bf(a, b);
    TEVO_UNROLL for (std::size_t k = 0; k < R; ++k) y[q + s * k] = b[k];
  }
  for (std::size_t p = 1; p < m; ++p) {
    const cplx* w = tw + p * (R - 1);
    for (std::size_t q = 0; q < s; ++q) {
      TEVO_UNROLL for (std::size_t j = 0; j < R; ++j) a[j] = x[q + s * (p + j * m)];
      bf(a, b);
      cplx* out = y + q + s * (R * p);
      out[0] = b[0];
      TEVO_UNROLL for (std::size_t k = 1; k < R; ++k) out[s * k] = mul(b[k], w[k - 1]);
    }
  }
}

#undef TEVO_UNROLL

// Any odd radix r, pairing the inputs j and r - j: about r*r/2 multiply-adds per butterfly.
void pass_generic(const stage& st, const cplx* tw, const cplx* roots, const cplx* x, cplx* y,
                  cplx* tmp) noexcept {
  const std::size_t r = st.radix, m = st.m, s = st.s, h = (r - 1) / 2;
  cplx* sp = tmp;      // a_j + a_(r-j), j = 1 .. h
  cplx* sm = tmp + r;  // a_j - a_(r-j)
  for (std::size_t p = 0; p < m; ++p) {
    const cplx* w = tw + p * (r - 1);
    for (std::size_t q = 0; q < s; ++q) {
      const cplx* in = x + q + s * p;
      const std::size_t step = s * m;
      const cplx a0 = in[0];
      cplx b0 = a0;
      for (std::size_t j = 1; j <= h; ++j) {
        const cplx aj = in[step * j], ar = in[step * (r - j)];
        sp[j] = add(aj, ar);
        sm[j] = sub(aj, ar);
        b0 = add(b0, sp[j]);
      }
      cplx* out = y + q + s * (r * p);
      out[0] = b0;
      for (std::size_t k = 1; k <= h; ++k) {
        cplx re = a0, im = {0.0, 0.0};
        std::size_t jk = 0;
        for (std::size_t j = 1; j <= h; ++j) {
          jk += k;
          if (jk >= r) jk -= r;
          // roots[jk] = (cos, -sin) of 2 pi jk / r
          re = add(re, scale(sp[j], roots[jk].re));
          im = sub(im, scale(sm[j], roots[jk].im));
        }
        const cplx lo = add(re, mul_neg_i(im)), hi = add(re, mul_i(im));
        out[s * k] = p == 0 ? lo : mul(lo, w[k - 1]);
        out[s * (r - k)] = p == 0 ? hi : mul(hi, w[r - k - 1]);
      }
    }
  }
}

class plan;
std::shared_ptr<const plan> get_plan(std::size_t n);

class plan {
 public:
  explicit plan(std::size_t n) : n_(n) {
    if (n_ <= 1) return;
    const double direct = direct_cost(n_);
    const std::size_t big = detail::smooth_size(2 * n_ - 1);
    // Three transforms of the smooth length, with some extra for the chirp products.
    const double chirp = 3.0 * direct_cost(big) + 6.0 * static_cast<double>(big);
    if (chirp < direct)
      build_bluestein(big);
    else
      build_direct();
  }

  std::size_t size() const noexcept { return n_; }
  bool bluestein() const noexcept { return sub_ != nullptr; }
  std::size_t bytes() const noexcept {
    return sizeof(cplx) * (twiddles_.capacity() + chirp_.capacity() + kernel_.capacity()) +
           sizeof(stage) * stages_.capacity();
  }
  // Scratch values execute() needs.
  std::size_t work_size() const noexcept {
    if (sub_) return sub_->size() + sub_->work_size();
    return n_ + 2 * max_generic_;
  }

  void execute(cplx* data, cplx* work) const noexcept {
    if (n_ <= 1) return;
    if (sub_) {
      execute_bluestein(data, work);
      return;
    }
    cplx* tmp = work + n_;
    cplx* x = data;
    cplx* y = work;
    for (const stage& st : stages_) {
      const cplx* tw = twiddles_.data() + st.tw;
      switch (st.radix) {
        case 2: pass<butterfly2>(st, tw, x, y); break;
        case 3: pass<butterfly3>(st, tw, x, y); break;
        case 4: pass<butterfly4>(st, tw, x, y); break;
        case 5: pass<butterfly5>(st, tw, x, y); break;
        default: pass_generic(st, tw, twiddles_.data() + st.roots, x, y, tmp); break;
      }
      std::swap(x, y);
    }
    if (x != data) std::copy(x, x + n_, data);
  }

 private:
  void build_direct() {
    const std::vector<cplx> roots = unit_roots(n_);
    std::size_t s = 1, n_cur = n_;
    for (std::size_t r : factorise(n_)) {
      const std::size_t m = n_cur / r;
      stage st{r, m, s, twiddles_.size(), 0};
      // twiddle (p, k) = exp(-2 pi i p k / n_cur) = roots[p k s mod n]
      // p k s < m r s = n: no reduction needed
      for (std::size_t p = 0; p < m; ++p)
        for (std::size_t k = 1; k < r; ++k) twiddles_.push_back(roots[p * k * s]);
      if (r > 5) {
        st.roots = twiddles_.size();
        for (std::size_t j = 0; j < r; ++j) twiddles_.push_back(roots[j * (n_ / r)]);
        max_generic_ = std::max(max_generic_, r);
      }
      stages_.push_back(st);
      s *= r;
      n_cur = m;
    }
    twiddles_.shrink_to_fit();
  }

  // X[m] = w[m] * sum_k (x[k] w[k]) conj(w[m - k]) with w[k] = exp(-i pi k^2 / n): a circular
  // convolution of length big >= 2n - 1, done with transforms of that smooth length.
  void build_bluestein(std::size_t big) {
    sub_ = get_plan(big);
    // k^2 mod 2n keeps the chirp angles exact for any n.
    const std::vector<cplx> roots = unit_roots(2 * n_);
    chirp_.resize(n_);
    // (k + 1)^2 = k^2 + 2k + 1, reduced mod 2n as it goes
    const std::size_t two_n = 2 * n_;
    for (std::size_t k = 0, sq = 0; k < n_; ++k) {
      chirp_[k] = roots[sq];
      sq += 2 * k + 1;
      if (sq >= two_n) sq -= two_n;
    }
    kernel_.assign(big, cplx{0.0, 0.0});
    kernel_[0] = conj(chirp_[0]);
    for (std::size_t k = 1; k < n_; ++k) kernel_[k] = kernel_[big - k] = conj(chirp_[k]);
    std::vector<cplx> work(sub_->work_size());
    sub_->execute(kernel_.data(), work.data());
    // The inverse transform's 1/big goes into the kernel.
    const double inv = 1.0 / static_cast<double>(big);
    for (cplx& c : kernel_) c = scale(c, inv);
  }

  void execute_bluestein(cplx* data, cplx* work) const noexcept {
    const std::size_t big = sub_->size();
    cplx* a = work;
    cplx* sub_work = work + big;
    for (std::size_t k = 0; k < n_; ++k) a[k] = mul(data[k], chirp_[k]);
    std::fill(a + n_, a + big, cplx{0.0, 0.0});
    sub_->execute(a, sub_work);
    // inverse(Y) = conj(forward(conj(Y))) / big
    for (std::size_t k = 0; k < big; ++k) a[k] = conj(mul(a[k], kernel_[k]));
    sub_->execute(a, sub_work);
    for (std::size_t k = 0; k < n_; ++k) data[k] = mul(conj(a[k]), chirp_[k]);
  }

  std::size_t n_;
  std::vector<stage> stages_;
  std::vector<cplx> twiddles_;  // all passes' twiddles, then generic radix roots
  std::size_t max_generic_ = 0;
  std::shared_ptr<const plan> sub_;
  std::vector<cplx> chirp_;
  std::vector<cplx> kernel_;
};

// Even n from real samples: the n/2 samples pairs as one complex sequence of length n/2, whose
// transform is then split into the even and odd halves' transforms and recombined. Half the work
// of the complex transform of length n.
class real_plan {
 public:
  explicit real_plan(std::size_t n) : n_(n), half_(get_plan(n / 2)) {
    const std::vector<cplx> roots = unit_roots(n_);
    twiddles_.assign(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(n_ / 2 + 1));
  }

  std::size_t size() const noexcept { return n_; }
  std::size_t bytes() const noexcept { return sizeof(cplx) * twiddles_.capacity(); }
  std::size_t work_size() const noexcept { return half_->work_size(); }

  // x holds n samples; out receives all n bins.
  void execute(const double* x, cplx* out, cplx* work) const noexcept {
    const std::size_t h = n_ / 2;
    for (std::size_t k = 0; k < h; ++k) out[k] = {x[2 * k], x[2 * k + 1]};
    half_->execute(out, work);
    // Z = transform of z[k] = x[2k] + i x[2k+1]. For bin m: E = (Z[m] + conj Z[h-m]) / 2 is the
    // even samples' transform, O = (Z[m] - conj Z[h-m]) / 2i the odd ones', X[m] = E + w^m O.
    // Bins m and h - m use the same two values, so both are made before either is overwritten;
    // the upper half follows by conjugate symmetry.
    const cplx z0 = out[0];
    out[0] = {z0.re + z0.im, 0.0};
    out[h] = {z0.re - z0.im, 0.0};
    for (std::size_t m = 1; m <= h / 2; ++m) {
      const std::size_t j = h - m;
      const cplx a = out[m], b = out[j];
      const cplx xm = combine(a, conj(b), twiddles_[m]);
      const cplx xj = combine(b, conj(a), twiddles_[j]);
      out[m] = xm;
      out[j] = xj;
      out[n_ - m] = conj(xm);
      out[n_ - j] = conj(xj);
    }
  }

 private:
  static cplx combine(cplx zm, cplx zc, cplx w) noexcept {
    const cplx e = scale(add(zm, zc), 0.5);
    const cplx d = sub(zm, zc);
    const cplx o = {d.im * 0.5, -d.re * 0.5};
    return add(e, mul(w, o));
  }

  std::size_t n_;
  std::shared_ptr<const plan> half_;
  std::vector<cplx> twiddles_;  // exp(-2 pi i m / n), m = 0 .. n/2
};

// Most recently used plans first. Bounded in count and in memory, so a caller cycling through
// many lengths cannot make it grow without end. A plan larger than the bound is not kept at all:
// it serves its call and goes with it.
template <class P>
class plan_cache {
 public:
  static constexpr std::size_t max_plans = 16;
  static constexpr std::size_t max_bytes = std::size_t{32} << 20;  // two caches: 64 MiB at most

  std::shared_ptr<const P> get(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      if (auto p = find(n)) return p;
    }
    // Built outside the lock: a plan may fetch other plans (Bluestein's smooth length, the half
    // length of a real transform).
    auto built = std::make_shared<const P>(n);
    std::lock_guard lock(mutex_);
    if (auto p = find(n)) return p;
    plans_.push_front(built);
    bytes_ += built->bytes();
    while (!plans_.empty() && (plans_.size() > max_plans || bytes_ > max_bytes)) {
      bytes_ -= plans_.back()->bytes();
      plans_.pop_back();
    }
    return built;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return plans_.size();
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::shared_ptr<const P> find(std::size_t n) {
    for (auto it = plans_.begin(); it != plans_.end(); ++it) {
      if ((*it)->size() == n) {
        plans_.splice(plans_.begin(), plans_, it);
        return plans_.front();
      }
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<const P>> plans_;
  std::size_t bytes_ = 0;
};

template <class P>
plan_cache<P>& cache() {
  // Never destroyed: a worker may still transform while the process exits.
  static plan_cache<P>* const c = new plan_cache<P>;
  return *c;
}

std::shared_ptr<const plan> get_plan(std::size_t n) { return cache<plan>().get(n); }

}  // namespace

namespace detail {

std::size_t smooth_size(std::size_t n) noexcept {
  if (n <= 1) return 1;
  std::size_t best = SIZE_MAX;
  for (std::size_t f5 = 1; f5 < best; f5 *= 5) {
    for (std::size_t f35 = f5; f35 < best; f35 *= 3) {
      std::size_t v = f35;
      while (v < n && v <= SIZE_MAX / 2) v *= 2;
      if (v < best) best = v;
      if (f35 > SIZE_MAX / 3) break;
    }
    if (f5 > SIZE_MAX / 5) break;
  }
  return best;
}

bool uses_bluestein(std::size_t n) { return get_plan(n)->bluestein(); }

std::size_t cached_plans() { return cache<plan>().count() + cache<real_plan>().count(); }

std::size_t cached_plan_bytes() { return cache<plan>().bytes() + cache<real_plan>().bytes(); }

}  // namespace detail

void fft_forward(std::span<cplx> data) {
  if (data.size() <= 1) return;
  const auto p = get_plan(data.size());
  std::vector<cplx> work(p->work_size());
  p->execute(data.data(), work.data());
}

void fft_forward_real(std::span<const double> x, std::span<cplx> out) {
  const std::size_t n = x.size();
  if (n >= 2 && n % 2 == 0) {
    const auto p = cache<real_plan>().get(n);
    std::vector<cplx> work(p->work_size());
    p->execute(x.data(), out.data(), work.data());
    return;
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = {x[k], 0.0};
  fft_forward(out.first(n));
}

}  // namespace tevo::dh
