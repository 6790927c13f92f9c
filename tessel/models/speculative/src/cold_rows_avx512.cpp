// The cold rows' kernels compiled for AVX-512 on every machine, so that form keeps compiling
// where the native build takes the AVX2 one. Linked into nothing.
#include "cold_rows.cpp"
