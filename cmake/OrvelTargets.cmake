# Helpers that keep the per-layer targets uniform.

function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# --- Precompiled headers ---------------------------------------------------------
# A good part of every translation unit's compile time goes into the same
# third-party headers. Each kind of target gets a precompiled header of the
# ones most of its sources include (through our own headers too), so that
# they are parsed once per build instead of once per source file:
#   lib       the library layers: Qt's strings and containers, <complex>
#   std       code that sees only the standard library (the simulated bus)
#   tests_qt  test programs of a library layer: GoogleTest and the lib set
#   tests_std test programs of the simulated bus: GoogleTest and the std set
# GoogleMock is left out while no test uses it: every source that gets a
# precompiled header pays for loading all of it, used or not. -DORVEL_PCH=OFF
# builds without (to check that every file includes what it uses).

set(ORVEL_PCH_lib
    <QByteArray> <QList> <QMap> <QSet> <QString> <QVector> <QtGlobal>
    <algorithm> <cmath> <complex> <memory> <vector>)
set(ORVEL_PCH_std
    <algorithm> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
    <functional> <map> <memory> <mutex> <optional> <string> <thread> <variant> <vector>)
set(ORVEL_PCH_tests_qt
    <gtest/gtest.h> ${ORVEL_PCH_lib}
    <QDataStream> <QFile> <QLocale> <QMutex> <QStringList> <QVariant>
    <cstring> <functional> <string>)
set(ORVEL_PCH_tests_std <gtest/gtest.h> ${ORVEL_PCH_std})

# orvel_pch(<target> <kind>): <target> compiles with the precompiled header of
# <kind>. The headers are assigned once the whole tree is configured, when
# every target's own compile options are known: a precompiled header is valid
# only with the options it was made with, so the first target of each kind
# and set of options makes it and the others with the same ones reuse it.
function(orvel_pch target kind)
  if(ORVEL_PCH)
    set_property(GLOBAL APPEND PROPERTY ORVEL_PCH_TARGETS "${target}|${kind}")
  endif()
endfunction()

function(_orvel_assign_pch)
  get_property(entries GLOBAL PROPERTY ORVEL_PCH_TARGETS)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 target)
    list(GET fields 1 kind)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    string(MD5 group "${kind}|${options}|${definitions}")
    if(DEFINED _orvel_pch_${group})
      target_precompile_headers(${target} REUSE_FROM ${_orvel_pch_${group}})
    else()
      target_precompile_headers(${target} PRIVATE ${ORVEL_PCH_${kind}})
      set(_orvel_pch_${group} ${target})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvel_assign_pch)

# orvel_area(<area> <deps...>): every .cpp under src/<area>/ becomes the static
# library orvel_<area>; an area without sources yet is an interface library so
# that the layers above it can already name it. Either way the area hands on
# only its own folder as include path, and the folders of the layers below
# come with the link to them: a layer cannot include a header of a layer above.
set(ORVEL_AREAS_WITH_SOURCES "" CACHE INTERNAL "")
function(orvel_area area)
  set(dir ${CMAKE_SOURCE_DIR}/src/${area})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  if(sources)
    add_library(orvel_${area} STATIC ${sources} ${headers})
    # Only the library layers hold QObject classes; tests and tools skip moc.
    set_target_properties(orvel_${area} PROPERTIES AUTOMOC ON)
    orvel_warnings(orvel_${area})
    orvel_pch(orvel_${area} lib)
    set(scope PUBLIC)
    set(ORVEL_AREAS_WITH_SOURCES ${ORVEL_AREAS_WITH_SOURCES} ${area} CACHE INTERNAL "")
  else()
    add_library(orvel_${area} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(orvel_${area} ${scope} ${dir})
  target_link_libraries(orvel_${area} ${scope} ${ARGN})
endfunction()

# orvel_tests(<area> <lib>): every tests/<area>/*Test.cpp is one GoogleTest
# program linked against <lib> (the layer it tests) and the simulated bus;
# its tests carry the label <area>. With ORVEL_TEST_LABELS set, only the areas
# it lists are built. Under ThreadSanitizer every test preloads the library
# that shows Qt's locks to it (tests/tsan/).
function(orvel_tests area lib)
  if(ORVEL_TEST_LABELS AND NOT area IN_LIST ORVEL_TEST_LABELS)
    return()
  endif()
  set(environment "")
  if(ORVEL_TSAN)
    set(environment ENVIRONMENT "LD_PRELOAD=${ORVEL_TSAN_PRELOAD}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*Test.cpp)
  # The simulated bus's tests see the standard library only, and so do the
  # exported library's, which get nothing but its two public headers.
  if(lib STREQUAL "orvel_sim" OR lib STREQUAL "OrvelLibObj")
    set(pch tests_std)
  else()
    set(pch tests_qt)
  endif()
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target test_${area}_${name})
    add_executable(${target} ${src})
    orvel_warnings(${target})
    orvel_pch(${target} ${pch})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/${area} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} orvel_sim GTest::gtest GTest::gmock GTest::gtest_main)
    if(ORVEL_TSAN)
      add_dependencies(${target} orvel_tsan_qt)
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/tsan/TsanDefaults.cpp)
      target_compile_definitions(${target} PRIVATE ORVEL_TSAN_SUPPRESSIONS_FILE="${ORVEL_TSAN_SUPPRESSIONS}")
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS ${area} TIMEOUT 120 ${environment})
  endforeach()
endfunction()

# orvel_benchmarks(<area> <lib>): every bench/<area>/*.cpp is one Google
# Benchmark program bench_<name> linked against <lib> (the layer it measures)
# and the simulated bus; bench/common holds what the programs share.
function(orvel_benchmarks area lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${area}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    orvel_warnings(bench_${name})
    target_link_libraries(bench_${name} PRIVATE benchmark::benchmark ${lib} orvel_sim)
    target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/common)
  endforeach()
endfunction()
