// Element-wise and row-wise float32 arithmetic of the network. The formulas, including the order of
// the sums and where the constants sit, are part of the contract: results are compared against them.
#pragma once

#include <cstdint>

#include "engine/tensor.h"

namespace mervane {

// destination[i] = source[i] * factor; in place allowed.
void scale(const float* source, uint64_t n, float* destination, float factor);
// For each of `count` blocks of rows x cols floats: out block = x block + table; in place allowed.
void add_broadcast(const float* x, const float* table, uint64_t count, uint64_t rows, uint64_t cols, float* out);
// Softmax of each of `rows` rows of n floats; in place allowed.
void softmax_rows(const float* source, uint64_t rows, uint64_t n, float* destination);
// Index of the first maximum; 0 when n < 2.
uint64_t argmax(const float* values, uint64_t n);
// `count` rows of `dim` floats of the sinusoidal position table, for positions start, start + 1, ...
void fill_sinusoids(uint64_t start, uint64_t count, uint64_t dim, float* destination);

// y[i] = x[i] when x[i] > 0, else 0; named x's name + "_relu".
Tensor relu(const Tensor& x);
// y[i] = (1 - s) t[i] + s c[i] with s = sigmoid(g[i]); named "highway_out".
Tensor highway(const Tensor& c, const Tensor& t, const Tensor& g);
// Layer normalisation of x + y over the last dimension; named "ln_out".
Tensor add_layer_norm(const Tensor& x, const Tensor& y, const Tensor& scale, const Tensor& bias, float epsilon);

}  // namespace mervane
