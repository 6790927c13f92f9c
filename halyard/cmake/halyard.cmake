# Included by every halyard/<subsystem>/CMakeLists.txt: the libraries Halyard builds on and the
# two kinds of Halyard module.
#
# A logic module (halyard_module) holds the app's state and rules and links QtCore at most, so
# its tests run without a display. A view module (halyard_view) holds widgets bound to logic
# modules and is the only kind that links QtGui or QtWidgets.

# Qt is looked up in every including folder: the moc step reads its version variables, which
# live in the folder's scope. The imported targets are global, made once.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test DBus Svg GLOBAL)
if(NOT TARGET PkgConfig::HALYARD_ICU)
  pkg_check_modules(HALYARD_ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
  pkg_check_modules(HALYARD_SECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
endif()
if(NOT TARGET PkgConfig::HALYARD_CURL)
  pkg_check_modules(HALYARD_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
endif()

# Qt's moc runs on every Halyard target; Qt's lower-case keywords (signals, slots, emit) are
# off, so they cannot clash with other libraries' names: write Q_SIGNALS, Q_SLOTS and Q_EMIT.
# The module's public headers are its sources too, so that moc finds the QObject classes
# declared there.
function(halyard_qt_conventions target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
  if(headers)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${headers})
    endif()
  endif()
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# The app's executable goes in HALYARD_APP_DIR; it finds the helper programs in the "helpers"
# folder beside it, where the build links the built quarry and tessel (halyard_helper_links).
set(HALYARD_APP_DIR ${CMAKE_BINARY_DIR}/halyard/bin)
set(HALYARD_HELPERS_DIR ${HALYARD_APP_DIR}/helpers)

set(HALYARD_VIEW_ONLY_LIBS Qt6::Gui Qt6::Widgets Qt6::Svg Qt6::SvgWidgets Qt6::OpenGL Qt6::OpenGLWidgets)

# halyard_module(NAME SOURCES ... [PUBLIC libs...] [PRIVATE libs...])
function(halyard_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  foreach(lib IN LISTS M_PUBLIC M_PRIVATE)
    if(lib IN_LIST HALYARD_VIEW_ONLY_LIBS)
      message(FATAL_ERROR "${name} is a logic module: it links QtCore at most (${lib} belongs to a view module)")
    endif()
  endforeach()
  add_library(${name} ${M_SOURCES})
  target_include_directories(${name} PUBLIC include)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  halyard_qt_conventions(${name})
endfunction()

# halyard_view(NAME SOURCES ... [PUBLIC libs...] [PRIVATE libs...]): links QtWidgets.
function(halyard_view name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} ${M_SOURCES})
  target_include_directories(${name} PUBLIC include)
  target_link_libraries(${name} PUBLIC Qt6::Widgets ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  halyard_qt_conventions(${name})
endfunction()

# halyard_tests(NAME SOURCES ... LIBS ...): a test program under the label halyard.
function(halyard_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_unit_tests(${name} LABEL halyard SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  halyard_qt_conventions(${name})
endfunction()
