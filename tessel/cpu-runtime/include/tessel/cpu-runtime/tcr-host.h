#pragma once
// Host access to an array's memory for the layers above that read or write arrays on the host
// in place of a runtime operation (a codec store writing a step's codes into its rows).

#include <cstdint>

#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr {

// The row-major contiguous data of *a for writing. When *a is the array's only reference and
// nothing else shares its buffer, that is the array's own buffer (the write happens in place);
// otherwise *a is replaced by a row-contiguous copy that only it holds (other handles keep what
// they held). The data stays writable while *a holds that array and takes no second handle.
// Null for an empty handle or on failure (*a then unchanged).
uint8_t* array_writable_data(array* a);

}  // namespace tessel::tcr
