/*
 * Plain float loops over raw buffers, and on top of them tensor functions that allocate their
 * result and leave their inputs untouched. The raw functions trust the caller for buffer sizes and
 * treat a block or row as contiguous, the next one starting right after it. No state is kept
 * between calls. Exponentials are arranged so that large finite inputs do not overflow.
 */
#include "engine/arithmetic.h"

#include <cmath>

namespace mervane {

void scale(const float* source, uint64_t n, float* destination, float factor) {
  for (uint64_t i = 0; i < n; ++i) destination[i] = source[i] * factor;
}

void add_broadcast(const float* x, const float* table, uint64_t count, uint64_t rows, uint64_t cols, float* out) {
  const uint64_t block = rows * cols;
  if (block == 0) return;
  for (uint64_t k = 0; k < count; ++k) {
    const float* xb = x + k * block;
    float* ob = out + k * block;
    for (uint64_t i = 0; i < block; ++i) ob[i] = xb[i] + table[i];
  }
}

// Subtracting the row maximum m keeps each exponent at or below 0, so exp cannot overflow, and the
// largest element adds exp(0) = 1, so the sum is not 0 for finite input. A row {1000, 1000} gives
// exponentials 1 and 1, sum 2 and output {0.5, 0.5}.
void softmax_rows(const float* source, uint64_t rows, uint64_t n, float* destination) {
  if (n == 0) return;
  for (uint64_t r = 0; r < rows; ++r) {
    const float* v = source + r * n;
    float* out = destination + r * n;
    float m = -3.4028235e38f;
    for (uint64_t j = 0; j < n; ++j)
      if (v[j] > m) m = v[j];
    float sum = 0.0f;
    for (uint64_t j = 0; j < n; ++j) sum += std::exp(v[j] - m);
    // The maximum is taken before any output is written, so an in-place call reads only source values.
    for (uint64_t j = 0; j < n; ++j) out[j] = std::exp(v[j] - m) / sum;
  }
}

uint64_t argmax(const float* values, uint64_t n) {
  if (n < 2) return 0;
  uint64_t best = 0;
  // The strict comparison keeps the earlier index on a tie: {2, 5, 5} gives 1.
  for (uint64_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

// For an even dim, the first half of a row holds sines and the second half cosines of the same
// angles. With dim 4, half is 2 and k is -9.2103405, so the factors f are 1 and about 0.0001;
// position 1 gives about {0.8415, 0.0001, 0.5403, 1}.
void fill_sinusoids(uint64_t start, uint64_t count, uint64_t dim, float* destination) {
  const float half = float(dim) * 0.5f;
  if (half <= 0.0f) return;
  const float k = -9.2103405f / (half - 1.0f);
  const uint64_t h = uint64_t(half);
  for (uint64_t r = 0; r < count; ++r) {
    float* row = destination + r * dim;
    const float p = float(start + r);
    for (uint64_t i = 0; float(i) < half; ++i) {
      const float f = std::exp(float(i) * k);
      row[i] = std::sin(f * p);
      row[h + i] = std::cos(f * p);
    }
  }
}

Tensor relu(const Tensor& x) {
  Tensor y = tensor_like(x, x.name + "_relu");
  const float* in = x.as<float>();
  float* out = y.as<float>();
  for (uint64_t i = 0; i < x.elements(); ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
  return y;
}

Tensor highway(const Tensor& c, const Tensor& t, const Tensor& g) {
  Tensor y = tensor_like(c, "highway_out");
  const float* cc = c.as<float>();
  const float* tt = t.as<float>();
  const float* gg = g.as<float>();
  float* out = y.as<float>();
  for (uint64_t i = 0; i < c.elements(); ++i) {
    float s;
    // Both branches compute the same sigmoid but take exp of a value at or below 0. With a single
    // e / (e + 1) form, a gate of 100 would overflow to infinity and yield NaN; here it gives s =
    // 1 and the output is c. A gate of 0 gives s = 0.5, the average of c and t.
    if (gg[i] > 0.0f) {
      s = 1.0f / (std::exp(-gg[i]) + 1.0f);
    } else {
      const float e = std::exp(gg[i]);
      s = e / (e + 1.0f);
    }
    out[i] = (1.0f - s) * tt[i] + s * cc[i];
  }
  return y;
}

Tensor add_layer_norm(const Tensor& x, const Tensor& y, const Tensor& scale_t, const Tensor& bias_t, float epsilon) {
  Tensor out_t = tensor_like(x, "ln_out");
  // A tensor of rank 0 counts as one row of one element. y must have as many elements as x, while
  // scale and bias hold n values shared by the rows.
  const uint64_t n = x.shape.rank() ? x.dim(-1) : 1;
  if (n == 0 || x.elements() < n) return out_t;
  const uint64_t rows = x.elements() / n;
  // The output is fresh storage, apart from every input: saying so lets the element-wise loops run on
  // vectors (each element still rounds as the formula says; only the two sums must stay in order).
  const float* __restrict xs = x.as<float>();
  const float* __restrict ys = y.as<float>();
  const float* __restrict sc = scale_t.as<float>();
  const float* __restrict bi = bias_t.as<float>();
  float* __restrict out = out_t.as<float>();
  for (uint64_t r = 0; r < rows; ++r) {
    const float* xr = xs + r * n;
    const float* yr = ys + r * n;
    float* o = out + r * n;
    // The sum x + y is kept in the output row while the statistics are taken.
    for (uint64_t j = 0; j < n; ++j) o[j] = xr[j] + yr[j];
    float sum = 0.0f;
    for (uint64_t j = 0; j < n; ++j) sum += o[j];
    const float mean = sum / float(n);
    float sq = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const float d = o[j] - mean;
      sq += d * d;
    }
    // The variance divides by n, not n - 1: a summed row {1, 3} has mean 2, variance 1 and, before
    // scale and bias, becomes about {-1, 1}. Epsilon keeps the divisor above 0 when the row is
    // constant.
    const float var = sq / float(n);
    const float sd = std::sqrt(var + epsilon);
    for (uint64_t j = 0; j < n; ++j) o[j] = (o[j] - mean) / sd * sc[j] + bi[j];
  }
  return out_t;
}

}  // namespace mervane
