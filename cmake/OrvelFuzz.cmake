# The fuzz configuration (-DORVEL_FUZZ=ON, clang only): every
# tests/fuzz/<area>/*Fuzz.cpp is one libFuzzer program fuzz_<name> linked
# against <lib> (the layer whose parser it feeds) and the simulated bus. Its
# seeds are the files in tests/fuzz/<area>/<name>/; a reproducer of a fixed
# fault joins them and is replayed by every run.
#
# Each program is one CTest test with the label `fuzz` that fuzzes for a
# bounded time (tests/fuzz/run-fuzzer.sh; ORVEL_FUZZ_SECONDS, default 5). New
# inputs go to a corpus in the build tree, reproducers to fuzz/artifacts/.

add_custom_target(orvel_fuzzers)

function(orvel_fuzzers area lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/${area}/*Fuzz.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(target fuzz_${name})
    add_executable(${target} ${src})
    orvel_warnings(${target})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} orvel_sim)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(orvel_fuzzers ${target})
    set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/${area}/${name})
    if(NOT IS_DIRECTORY ${seeds})
      message(FATAL_ERROR "${src}: its seeds belong in ${seeds}/")
    endif()
    add_test(NAME ${target}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fuzz/run-fuzzer.sh $<TARGET_FILE:${target}> ${seeds}
              ${CMAKE_BINARY_DIR}/fuzz/${name})
    set_tests_properties(${target} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()
