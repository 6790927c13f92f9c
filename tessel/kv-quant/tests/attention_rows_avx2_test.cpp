// The attention row kernels built with AVX2 alone: their 8-lane forms, checked on machines where
// the native build takes the 16-lane ones.

#define ATTENTION_ROWS_SUITE AttentionRowsAvx2
#include "attention_rows_test.cpp"
