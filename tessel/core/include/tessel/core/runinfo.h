#pragma once
// Run identifiers: the UTC start second and the version, e.g. 20260307-140509-0.3.0. Two
// runs started within the same second share an identifier.

#include <cstdint>
#include <string>

namespace tessel::runinfo {

// From the wall clock; a clock set before 1970 counts as the epoch.
std::string make_run_id();

// The identifier of a moment given in seconds since 1970-01-01 00:00:00 UTC.
std::string run_id_at(int64_t unix_seconds);

}  // namespace tessel::runinfo
