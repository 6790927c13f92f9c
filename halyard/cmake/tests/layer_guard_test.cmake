# cmake -P: the layer rule refuses upward and sideways links and lets the rest through.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../halyard_layers.cmake)

set(HALYARD_LAYERS "base" "ui" "helpers tools" "app")
set(HALYARD_LAYER_EXCEPTIONS "old_tool>old_helper")

# from, its folder, to, its folder, the start of the verdict ("-" for allowed)
set(cases
  "a|base/foundation|b|base/secrets|-"
  "a|ui/look|b|base/foundation|-"
  "a|app/runtime|b|helpers/manager|-"
  "a|base/settings|b|helpers/catalog|a (halyard/base/settings) links b (halyard/helpers/catalog), a higher layer"
  "a|ui/look|b|app/window|a (halyard/ui/look) links b (halyard/app/window), a higher layer"
  "a|tools/place|b|helpers/catalog|a (halyard/tools/place) links b (halyard/helpers/catalog), beside it"
  "old_tool|tools/web|old_helper|helpers/manager|-"
  "a|stray/x|b|base/text|a links b, but the folder halyard/stray is not in HALYARD_LAYERS"
  "a|base/text|b|stray/x|a links b, but the folder halyard/stray is not in HALYARD_LAYERS"
)
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 from)
  list(GET fields 1 from_folder)
  list(GET fields 2 to)
  list(GET fields 3 to_folder)
  list(GET fields 4 expected)
  if(expected STREQUAL "-")
    set(expected "")
  endif()
  halyard_link_verdict(${from} ${from_folder} ${to} ${to_folder} verdict)
  string(LENGTH "${expected}" length)
  string(SUBSTRING "${verdict}" 0 ${length} start)
  if(NOT start STREQUAL expected OR (expected STREQUAL "" AND NOT verdict STREQUAL ""))
    message(SEND_ERROR "${from_folder} -> ${to_folder}: expected \"${expected}\", got \"${verdict}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) failed")
endif()
