# What `cmake --install` puts in place: the shared library with its soname
# link, the two public headers, a CMake package (find_package(OrvelLibObj),
# target OrvelLibObj::OrvelLibObj) and a pkg-config file (OrvelLibObj.pc).
# Both package files find everything relative to where they are installed,
# so the tree can be installed under any prefix or moved.
#
# Built against the simulated bus, the library needs libftd2xx_sim.so, which
# is installed beside it and found through the library's run path ($ORIGIN).
# A real deployment configures with -DORVEL_D2XX_LIBRARY and installs the
# vendor's D2XX library on the system instead.

include(CMakePackageConfigHelpers)

set(ORVEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvelLibObj)

set_target_properties(OrvelLibObj PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS OrvelLibObj EXPORT OrvelLibObjTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/lib/OrvelLibDocument.h ${CMAKE_SOURCE_DIR}/src/lib/OrvelLibException.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvelLibObj)
if(ORVEL_HAVE_SIM)
  # Part of the package's export set, as OrvelLibObj::ftd2xx_sim: the package
  # names the library's own dependencies, and a host that plugs emulated
  # devices links it.
  set_target_properties(d2xx PROPERTIES EXPORT_NAME ftd2xx_sim)
  install(TARGETS d2xx EXPORT OrvelLibObjTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT OrvelLibObjTargets NAMESPACE OrvelLibObj:: DESTINATION ${ORVEL_CMAKE_PACKAGE_DIR})
# Every target outside the package that an exported target links (the
# shared library links everything else privately): the simulated bus's
# library hands on the threads library.
set(ORVEL_PACKAGE_DEPENDENCIES "")
if(ORVEL_HAVE_SIM)
  string(APPEND ORVEL_PACKAGE_DEPENDENCIES "find_dependency(Threads)\n")
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/OrvelLibObjConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/OrvelLibObjConfig.cmake
  INSTALL_DESTINATION ${ORVEL_CMAKE_PACKAGE_DIR})
# A host built for 8.x works with any later 8.y.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/OrvelLibObjConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/OrvelLibObjConfig.cmake
              ${CMAKE_BINARY_DIR}/package/OrvelLibObjConfigVersion.cmake
  DESTINATION ${ORVEL_CMAKE_PACKAGE_DIR})

# Paths relative to the .pc file itself (pkg-config's ${pcfiledir}).
file(RELATIVE_PATH ORVEL_PC_INCLUDE_FROM_PC /${CMAKE_INSTALL_LIBDIR}/pkgconfig /${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/OrvelLibObj.pc.in ${CMAKE_BINARY_DIR}/package/OrvelLibObj.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/OrvelLibObj.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The install test: installs this build into a fresh prefix and builds and
# runs a small host against it, once through the CMake package and once
# through pkg-config. The host plugs an emulated camera, so it also needs the
# simulated bus's headers from the source tree.
function(orvel_install_test)
  # Under ThreadSanitizer a host would need the sanitizer's runtime and the
  # preloaded lock annotations; the other configurations test the package.
  if(NOT ORVEL_HAVE_SIM OR ORVEL_TSAN)
    return()
  endif()
  set(sanitize_flags "")
  if(ORVEL_SANITIZE)
    set(sanitize_flags "-fsanitize=address,undefined -fno-sanitize-recover=all")
  endif()
  add_test(NAME lib_install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DCXX=${CMAKE_CXX_COMPILER}
      "-DCXX_ARGS=${CMAKE_CXX_COMPILER_ARG1}"
      "-DEXTRA_FLAGS=${sanitize_flags}"
      "-DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}"
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -DREADELF=${CMAKE_READELF}
      -DNM=${CMAKE_NM}
      -P ${CMAKE_SOURCE_DIR}/cmake/OrvelInstallTest.cmake)
  set_tests_properties(lib_install_consumer PROPERTIES LABELS lib TIMEOUT 600)
endfunction()
