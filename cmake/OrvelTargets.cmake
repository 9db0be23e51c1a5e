# Helpers that keep the per-layer targets uniform.

function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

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
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target test_${area}_${name})
    add_executable(${target} ${src})
    orvel_warnings(${target})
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
# and the simulated bus.
function(orvel_benchmarks area lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${area}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    orvel_warnings(bench_${name})
    target_link_libraries(bench_${name} PRIVATE benchmark::benchmark ${lib} orvel_sim)
  endforeach()
endfunction()
