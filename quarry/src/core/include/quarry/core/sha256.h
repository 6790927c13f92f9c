#pragma once
// SHA-256 digests (the common implementation, under quarry's names).

#include "common/sha256.h"

namespace quarry {

using common::sha256;
using common::sha256_hex;

}  // namespace quarry
