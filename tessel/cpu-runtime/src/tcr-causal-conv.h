#pragma once
// The waveform decoder's fused steps (see the entry points fast_causal_conv1d,
// fast_causal_conv_transpose1d and fast_snake): the result has the promoted type of the inputs,
// computed in f32.

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

// Activation parameters of the snake step after a convolution, per output channel.
struct SnakeAfter {
  const Tensor* alpha = nullptr;
  const Tensor* inv_beta = nullptr;
};

// With `activated`, the activation's rows go there and the result holds the rows before it.
Tensor causal_conv1d(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor* residual, int dilation,
                     SnakeAfter snake = {}, Tensor* activated = nullptr);
Tensor causal_conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor* bias, int stride);
Tensor snake(const Tensor& x, const Tensor& alpha, const Tensor& inv_beta);

}  // namespace tessel::tcr::detail
