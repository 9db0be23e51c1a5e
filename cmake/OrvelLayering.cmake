# The layering test: proves with the build's own include paths that no part
# of the tree can include what it must not see. A probe is a one-line source,
# built only by the test, that includes one header against one part:
# - every layer includes a header of each layer above it that has one, and
#   the top layer one of the simulated bus: each must fail as not found;
# - the core and the simulated bus include one of the other's headers and one
#   of each layer: each must fail as not found;
# - a layer without sources of its own (whose build proves nothing) includes
#   a header of the nearest layer at or below it: it must build.
# Areas without headers yet take part as soon as they get some.

# The first header (by name) of a folder, or "" when it has none.
function(_orvel_first_header dir out)
  file(GLOB headers ${dir}/*.h)
  set(first "")
  if(headers)
    list(SORT headers)
    list(GET headers 0 path)
    get_filename_component(first ${path} NAME)
  endif()
  set(${out} ${first} PARENT_SCOPE)
endfunction()

# A probe: <part> (linking <lib>) includes <header>; <expect> is "missing"
# or "builds".
function(_orvel_probe part lib header expect)
  string(MAKE_C_IDENTIFIER "${part}_includes_${header}" id)
  set(src ${CMAKE_BINARY_DIR}/layering/${id}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${header}\"\n")
  add_library(layering_${id} OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(layering_${id} PRIVATE ${lib})
  add_dependencies(layering_probes layering_${id})
  set_property(GLOBAL APPEND PROPERTY ORVEL_LAYERING_PROBES
               "${id}|${header}|${expect}|$<TARGET_OBJECTS:layering_${id}>")
endfunction()

# orvel_layering_test(<area>...): the library's areas from the bottom up.
function(orvel_layering_test)
  set(areas ${ARGN})
  # All probes are built by one build of this target, which keeps going past
  # the failures they are meant to show.
  add_custom_target(layering_probes)
  _orvel_first_header(${CMAKE_SOURCE_DIR}/utils/core/include core_header)
  _orvel_first_header(${CMAKE_SOURCE_DIR}/sim sim_header)
  foreach(area IN LISTS areas)
    _orvel_first_header(${CMAKE_SOURCE_DIR}/src/${area} header_${area})
  endforeach()

  _orvel_probe(core orvel_core ${sim_header} missing)
  _orvel_probe(sim orvel_sim ${core_header} missing)
  set(below_header "")
  set(above ${areas})
  foreach(area IN LISTS areas)
    list(POP_FRONT above)
    if(header_${area})
      _orvel_probe(core orvel_core ${header_${area}} missing)
      _orvel_probe(sim orvel_sim ${header_${area}} missing)
      set(below_header ${header_${area}})
    endif()
    foreach(upper IN LISTS above)
      if(header_${upper})
        _orvel_probe(${area} orvel_${area} ${header_${upper}} missing)
      endif()
    endforeach()
    if(NOT area IN_LIST ORVEL_AREAS_WITH_SOURCES AND below_header)
      _orvel_probe(${area} orvel_${area} ${below_header} builds)
    endif()
  endforeach()
  list(GET areas -1 top)
  _orvel_probe(${top} orvel_${top} ${sim_header} missing)

  get_property(probes GLOBAL PROPERTY ORVEL_LAYERING_PROBES)
  set(probes_file ${CMAKE_BINARY_DIR}/layering/probes-$<CONFIG>.cmake)
  file(GENERATE OUTPUT ${probes_file} CONTENT "set(PROBES \"${probes}\")\n")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(keep_going "-k;0")
  elseif(CMAKE_GENERATOR MATCHES "Makefiles")
    set(keep_going "-k")
  else()
    set(keep_going "")
  endif()
  add_test(NAME layering
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCONFIG=$<CONFIG> "-DKEEP_GOING=${keep_going}"
            -DPROBES_FILE=${probes_file} -P ${CMAKE_SOURCE_DIR}/cmake/OrvelLayeringCheck.cmake)
  set_tests_properties(layering PROPERTIES LABELS core TIMEOUT 300)
endfunction()
