// The attention row kernels built for AVX-512: their 16-lane forms, compiled on every machine
// and checked where the processor has them.

#define ATTENTION_ROWS_SUITE AttentionRowsAvx512
#include "attention_rows_test.cpp"
