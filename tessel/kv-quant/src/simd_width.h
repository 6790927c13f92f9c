#pragma once
// The vector width a translation unit is built for, as the name of the inline namespace that holds
// the routines built at every width (the whole-row decodes and the fused split-K tile). The
// library takes the machine's own width; the width tests build each width into one program beside
// it, and the namespaces keep their symbols apart.

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define TESSEL_KV_WIDTH avx512
#elif defined(__AVX2__) && defined(__FMA__)
#define TESSEL_KV_WIDTH avx2
#else
#define TESSEL_KV_WIDTH scalar
#endif
