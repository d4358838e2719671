// Forward discrete Fourier transform of any length:
//   X[m] = sum over k of x[k] * exp(-2 pi i m k / N), m = 0 .. N-1, without normalisation.
// Mixed radix (2, 3, 4, 5, and small odd primes) for lengths with small factors; Bluestein's
// chirp convolution over a smooth length where a large prime factor would make that slow.
// Plans (factors and twiddles) are cached per length in a small bounded, thread-safe cache.
#pragma once

#include <cstddef>
#include <span>

namespace tevo::dh {

struct cplx {
  double re;
  double im;
};

// Transforms the values in place. Safe to call from any thread.
void fft_forward(std::span<cplx> data);

// The transform of real samples (zero imaginary parts); out must hold x.size() values. Even
// lengths take a transform of half the length.
void fft_forward_real(std::span<const double> x, std::span<cplx> out);

namespace detail {
// Smallest 2^a * 3^b * 5^c >= n (n >= 1).
std::size_t smooth_size(std::size_t n) noexcept;
// Whether a length is served by Bluestein's algorithm rather than direct passes.
bool uses_bluestein(std::size_t n);
// Number of plans the caches (complex and real transforms, 16 each at most) hold now.
std::size_t cached_plans();
// The memory the cached plans take.
std::size_t cached_plan_bytes();
}  // namespace detail

}  // namespace tevo::dh
