/*
 * Points HOME at a temporary directory and resolves the app paths there. Members initialize in the
 * order the class declares them, so paths_ must be declared after the environment members.
 */
#include "testkit/halyard/halyard_home.h"

#include <stdexcept>

namespace testkit {
namespace {

halyard::AppPaths resolve() {
  auto paths = halyard::AppPaths::fromEnvironment();
  if (!paths.ok()) throw std::runtime_error("no app paths under the test home: " + paths.error());
  return *paths;
}

}  // namespace

HalyardHome::HalyardHome()
    : dir_("halyard-home"),
      home_("HOME", dir_.path().c_str()),
      dataHome_("XDG_DATA_HOME", nullptr),
      configHome_("XDG_CONFIG_HOME", nullptr),
      paths_(resolve()) {}

}  // namespace testkit
