#pragma once
// A codec decoder at the 12 Hz speech tokenizer's sizes, random F32 weights: 16 codebooks of
// 2048 entries of width 256, projections to 512, a pre-transformer of 8 layers of width 512
// (16 heads of 64 over 1024 query rows, MLP 1024) between 1024-wide convolutions, two 2x upsampling stages with
// ConvNeXt blocks at 1024 channels, then the decoder from 1536 channels through groups of rate
// 8, 5, 4, 3 (768, 384, 192, 96 channels) to one output channel: 1920 samples per frame.

#include "tessel/audio/tts_codec.h"

namespace tts_bench {

tessel::audio::tts::CodecDecoder random_codec();

}  // namespace tts_bench
