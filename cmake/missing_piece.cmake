# A test that cannot run for want of a piece of the set-up (-DREASON=...): skipped off CI,
# a failure in CI (CI set to "true" or "1").
if("$ENV{CI}" STREQUAL "true" OR "$ENV{CI}" STREQUAL "1")
  message(FATAL_ERROR "required in CI but not available: ${REASON}")
endif()
message("[  SKIPPED ] ${REASON}")
