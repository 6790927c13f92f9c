# Included by every halyard/<subsystem>/CMakeLists.txt: the libraries Halyard builds on and the
# two kinds of Halyard module.
#
# A logic module (halyard_module) holds the app's state and rules and links QtCore at most, so
# its tests run without a display. A view module (halyard_view) holds widgets bound to logic
# modules and is the only kind that links QtGui or QtWidgets.
#
# The folders are layers, lowest first: a base every part uses, the transcript's vocabulary, the
# shared widget kit, the subsystems, and the composition root that builds the running app. A
# module links its own folder and lower layers only; the configure step refuses the rest.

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

include(${CMAKE_CURRENT_LIST_DIR}/halyard_layers.cmake)
set(HALYARD_LAYERS base transcript ui helpers tools library agent chat phonelink onboarding app)

# Each module's folder (relative to halyard/) and its Halyard links, for the check that runs once
# every module is defined.
function(halyard_record_links name)
  file(RELATIVE_PATH folder ${HALYARD_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(links "")
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^halyard_")
      list(APPEND links ${lib})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HALYARD_MODULES ${name})
  set_property(GLOBAL PROPERTY HALYARD_FOLDER_${name} ${folder})
  set_property(GLOBAL PROPERTY HALYARD_LINKS_${name} "${links}")
endfunction()

# Runs in the top folder's scope once every folder is read, so it takes the lists from where
# halyard.cmake left them.
function(halyard_check_layers)
  get_property(HALYARD_LAYERS GLOBAL PROPERTY HALYARD_LAYERS)
  get_property(HALYARD_LAYER_EXCEPTIONS GLOBAL PROPERTY HALYARD_LAYER_EXCEPTIONS)
  get_property(modules GLOBAL PROPERTY HALYARD_MODULES)
  foreach(name IN LISTS modules)
    get_property(folder GLOBAL PROPERTY HALYARD_FOLDER_${name})
    get_property(links GLOBAL PROPERTY HALYARD_LINKS_${name})
    foreach(lib IN LISTS links)
      get_property(lib_folder GLOBAL PROPERTY HALYARD_FOLDER_${lib})
      if(lib_folder)
        halyard_link_verdict(${name} ${folder} ${lib} ${lib_folder} verdict)
        if(verdict)
          message(FATAL_ERROR "${verdict}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

set_property(GLOBAL PROPERTY HALYARD_LAYERS ${HALYARD_LAYERS})
set_property(GLOBAL PROPERTY HALYARD_LAYER_EXCEPTIONS ${HALYARD_LAYER_EXCEPTIONS})
get_property(check_deferred GLOBAL PROPERTY HALYARD_LAYER_CHECK_DEFERRED)
if(NOT check_deferred)
  set_property(GLOBAL PROPERTY HALYARD_LAYER_CHECK_DEFERRED TRUE)
  set(HALYARD_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL halyard_check_layers)
endif()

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
  halyard_record_links(${name} ${M_PUBLIC} ${M_PRIVATE})
endfunction()

# halyard_view(NAME SOURCES ... [PUBLIC libs...] [PRIVATE libs...]): links QtWidgets.
function(halyard_view name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} ${M_SOURCES})
  target_include_directories(${name} PUBLIC include)
  target_link_libraries(${name} PUBLIC Qt6::Widgets ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  halyard_qt_conventions(${name})
  halyard_record_links(${name} ${M_PUBLIC} ${M_PRIVATE})
endfunction()

# halyard_tests(NAME SOURCES ... LIBS ...): a test program under the label halyard.
function(halyard_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_unit_tests(${name} LABEL halyard SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  halyard_qt_conventions(${name})
  halyard_record_links(${name} ${T_LIBS})
endfunction()
