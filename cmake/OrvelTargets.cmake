# Helpers that keep the per-layer targets uniform.

function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

set(ORVEL_ALL_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/utils/core/include
    ${CMAKE_SOURCE_DIR}/platform/d2xx
    ${CMAKE_SOURCE_DIR}/src/usb
    ${CMAKE_SOURCE_DIR}/src/settings
    ${CMAKE_SOURCE_DIR}/src/processing
    ${CMAKE_SOURCE_DIR}/src/devices
    ${CMAKE_SOURCE_DIR}/src/document
    ${CMAKE_SOURCE_DIR}/src/script
    ${CMAKE_SOURCE_DIR}/src/lib)

# orvel_area(<area> <deps...>): every .cpp under src/<area>/ becomes the static
# library orvel_<area>. An area without sources yet is an interface library so
# that the layers above it can already name it.
set(ORVEL_AREAS_WITH_SOURCES "" CACHE INTERNAL "")
set(ORVEL_DEEPEST_AREA orvel_core CACHE INTERNAL "")
function(orvel_area area)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${area}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${area}/*.h)
  if(sources)
    add_library(orvel_${area} STATIC ${sources} ${headers})
    # Only the library layers hold QObject classes; tests and tools skip moc.
    set_target_properties(orvel_${area} PROPERTIES AUTOMOC ON)
    orvel_warnings(orvel_${area})
    target_include_directories(orvel_${area} PUBLIC ${ORVEL_ALL_INCLUDE_DIRS})
    target_link_libraries(orvel_${area} PUBLIC ${ARGN})
    set(ORVEL_AREAS_WITH_SOURCES ${ORVEL_AREAS_WITH_SOURCES} ${area} CACHE INTERNAL "")
  else()
    add_library(orvel_${area} INTERFACE)
    target_include_directories(orvel_${area} INTERFACE ${ORVEL_ALL_INCLUDE_DIRS})
    target_link_libraries(orvel_${area} INTERFACE ${ARGN})
  endif()
  set(ORVEL_DEEPEST_AREA orvel_${area} CACHE INTERNAL "")
endfunction()

# orvel_tests(<area> <lib>): every tests/<area>/*Test.cpp is one GoogleTest
# program linked against <lib>; its tests carry the label <area>.
function(orvel_tests area lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*Test.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target test_${area}_${name})
    add_executable(${target} ${src})
    orvel_warnings(${target})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/${area} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} d2xx GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS ${area} TIMEOUT 120)
  endforeach()
endfunction()
