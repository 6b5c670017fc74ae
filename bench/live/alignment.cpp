#include "alignment.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace orvel::bench {
namespace {

using Complex = std::complex<double>;

// In-place radix-2 FFT; `values.size()` is a power of two.
void fft(std::vector<Complex>& values, bool inverse) {
  const std::size_t n = values.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(values[i], values[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = (inverse ? 2.0 : -2.0) * M_PI / static_cast<double>(length);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += length) {
      Complex w(1.0, 0.0);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const Complex even = values[start + k];
        const Complex odd = values[start + k + length / 2] * w;
        values[start + k] = even + odd;
        values[start + k + length / 2] = even - odd;
        w *= step;
      }
    }
  }
  if (inverse) {
    for (auto& value : values) value /= static_cast<double>(n);
  }
}

// correlation[k] = sum over n of reference[n] * recording[n + k], for k = 0 .. last.
std::vector<double> crossCorrelation(const std::vector<double>& reference,
                                     const std::vector<double>& recording, std::size_t last) {
  std::size_t size = 1;
  while (size < reference.size() + recording.size()) size <<= 1;
  std::vector<Complex> a(size), b(size);
  std::copy(reference.begin(), reference.end(), a.begin());
  std::copy(recording.begin(), recording.end(), b.begin());
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < size; ++i) b[i] *= std::conj(a[i]);
  fft(b, true);
  std::vector<double> correlation(last + 1);
  for (std::size_t k = 0; k <= last; ++k) correlation[k] = b[k].real();
  return correlation;
}

double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// The reference delayed by `fraction` of a sample (its value at n - fraction), by a Kaiser-windowed
// sinc: the speech is band-limited well below the 12 kHz Nyquist frequency (the synthesiser
// renders at 22050 Hz), so the interpolation error is far below what is being measured.
std::vector<double> delayed(const std::vector<double>& reference, double fraction) {
  constexpr int kHalf = 48;
  constexpr double kBeta = 9.0;
  double taps[2 * kHalf + 1];
  for (int k = -kHalf; k <= kHalf; ++k) {
    const double t = static_cast<double>(k) - fraction;  // out[n] = sum in[n - k] h(k)
    const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    const double r = t / (kHalf + 1);
    const double window =
        r * r < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - r * r)) / besselI0(kBeta) : 0.0;
    taps[k + kHalf] = sinc * window;
  }
  const long n = static_cast<long>(reference.size());
  std::vector<double> out(reference.size(), 0.0);
  for (long i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const long j = i - k;
      if (j >= 0 && j < n) sum += reference[static_cast<std::size_t>(j)] * taps[k + kHalf];
    }
    out[static_cast<std::size_t>(i)] = sum;
  }
  return out;
}

struct Fit {
  double gain = 0.0;
  double snrDb = 0.0;
};

// Least-squares gain of `reference` against recording[begin + lag ..], and the SNR it leaves.
Fit fit(const std::vector<double>& reference, const std::vector<double>& recording, long lag,
        std::size_t begin, std::size_t end) {
  double cross = 0.0, energy = 0.0;
  for (std::size_t n = begin; n < end; ++n) {
    const double heard = recording[static_cast<std::size_t>(static_cast<long>(n) + lag)];
    cross += reference[n] * heard;
    energy += reference[n] * reference[n];
  }
  Fit result;
  if (energy <= 0.0) return result;
  result.gain = cross / energy;
  double residual = 0.0;
  for (std::size_t n = begin; n < end; ++n) {
    const double heard = recording[static_cast<std::size_t>(static_cast<long>(n) + lag)];
    const double error = heard - result.gain * reference[n];
    residual += error * error;
  }
  const double signal = result.gain * result.gain * energy;
  result.snrDb = residual > 0.0 ? 10.0 * std::log10(signal / residual) : 300.0;
  return result;
}

}  // namespace

Alignment align(const std::vector<double>& reference, const std::vector<double>& recording) {
  if (recording.size() < reference.size()) {
    throw std::invalid_argument("The recording is shorter than what was played");
  }
  const std::size_t last = recording.size() - reference.size();
  const auto correlation = crossCorrelation(reference, recording, last);
  const auto best = std::max_element(correlation.begin(), correlation.end());
  Alignment result;
  result.lag = static_cast<long>(best - correlation.begin());
  const Fit whole = fit(reference, recording, result.lag, 0, reference.size());
  result.gain = whole.gain;
  result.snrDb = whole.snrDb;
  // The fractional offset: coarse steps, then fine ones around the best.
  const auto snrAt = [&](double fraction) {
    return fit(delayed(reference, fraction), recording, result.lag, 0, reference.size()).snrDb;
  };
  double bestFraction = 0.0, bestSnr = whole.snrDb;
  for (double f = -0.5; f <= 0.5001; f += 0.1) {
    const double snr = snrAt(f);
    if (snr > bestSnr) bestSnr = snr, bestFraction = f;
  }
  const double centre = bestFraction;
  for (double f = centre - 0.09; f <= centre + 0.0901; f += 0.01) {
    const double snr = snrAt(f);
    if (snr > bestSnr) bestSnr = snr, bestFraction = f;
  }
  result.fraction = bestFraction;
  result.fractionalSnrDb = bestSnr;
  return result;
}

std::vector<WindowLag> windowLags(const std::vector<double>& reference,
                                  const std::vector<double>& recording, const Alignment& whole,
                                  std::size_t size, long search) {
  std::vector<WindowLag> lags;
  const double quiet = 0.01;  // -40 dBFS
  for (std::size_t window = 0; (window + 1) * size <= reference.size(); ++window) {
    const std::size_t begin = window * size, end = begin + size;
    double energy = 0.0;
    for (std::size_t n = begin; n < end; ++n) energy += reference[n] * reference[n];
    if (std::sqrt(energy / static_cast<double>(size)) < quiet) continue;
    std::vector<double> correlation;
    long first = std::max(whole.lag - search, -static_cast<long>(begin));
    long last = std::min(whole.lag + search, static_cast<long>(recording.size() - end));
    for (long lag = first; lag <= last; ++lag) {
      double sum = 0.0;
      for (std::size_t n = begin; n < end; ++n) {
        sum += reference[n] * recording[static_cast<std::size_t>(static_cast<long>(n) + lag)];
      }
      correlation.push_back(sum);
    }
    const auto best = std::max_element(correlation.begin(), correlation.end());
    const auto at = static_cast<std::size_t>(best - correlation.begin());
    WindowLag result;
    result.window = window;
    result.lag = first + static_cast<long>(at);
    result.peak = static_cast<double>(result.lag);
    if (at > 0 && at + 1 < correlation.size()) {
      const double left = correlation[at - 1], middle = correlation[at],
                   right = correlation[at + 1];
      const double curvature = left - 2.0 * middle + right;
      if (curvature < 0.0) result.peak += 0.5 * (left - right) / curvature;
    }
    // The window's residual at the whole run's lag and gain, not its own.
    double residual = 0.0, signal = 0.0;
    for (std::size_t n = begin; n < end; ++n) {
      const double fitted = whole.gain * reference[n];
      const double error =
          recording[static_cast<std::size_t>(static_cast<long>(n) + whole.lag)] - fitted;
      residual += error * error;
      signal += fitted * fitted;
    }
    result.snrDb = residual > 0.0 ? 10.0 * std::log10(signal / residual) : 300.0;
    lags.push_back(result);
  }
  return lags;
}

}  // namespace orvel::bench
