// The helper program's file, built into quarry's read-only data.

#include "quarry/sidecar/sidecar.h"

// pushsection and popsection bracket the bytes, so what follows this block lands in the section
// that was current before it.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".hidden quarry_carried_helper_begin\n"
    ".globl quarry_carried_helper_begin\n"
    "quarry_carried_helper_begin:\n"
    ".incbin \"" QUARRY_CARRIED_HELPER "\"\n"
    ".hidden quarry_carried_helper_end\n"
    ".globl quarry_carried_helper_end\n"
    "quarry_carried_helper_end:\n"
    ".popsection\n");

// Declared as arrays, the names stand for the labels' addresses.
extern "C" const char quarry_carried_helper_begin[];
extern "C" const char quarry_carried_helper_end[];

namespace quarry {

std::string_view carried_helper_program() {
  // The length comes from the two labels, so zero bytes inside the program do not cut it short.
  return {quarry_carried_helper_begin, static_cast<size_t>(quarry_carried_helper_end - quarry_carried_helper_begin)};
}

}  // namespace quarry
