# Run by the install test (cmake -P): installs the build into a fresh prefix,
# then builds the consumer hosts in tests/lib/consumer against the installed
# package, through find_package and through pkg-config, each by the README's
# recipe alone, and runs each build (through the emulator of a cross build).
#   BUILD_DIR, SOURCE_DIR  the build and source trees
#   WORK_DIR               scratch folder, emptied first
#   LIBDIR                 the library folder below the prefix
#   CXX, CXX_ARGS          the compiler and the arguments it always takes
#   EXTRA_FLAGS            compile and link flags every object of the build had (sanitizers)
#   TOOLCHAIN, EMULATOR    the build's toolchain file and emulator, if any
#   READELF, NM            the binary tools of the build's target

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(consumer ${SOURCE_DIR}/tests/lib/consumer)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file ${LIBDIR}/libOrvelLibObj.so ${LIBDIR}/libOrvelLibObj.so.8 ${LIBDIR}/libOrvelLibObj.so.8.3
             include/OrvelLibObj/OrvelLibDocument.h include/OrvelLibObj/OrvelLibException.h
             ${LIBDIR}/cmake/OrvelLibObj/OrvelLibObjConfig.cmake ${LIBDIR}/pkgconfig/OrvelLibObj.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed library: soname 8, every member of the two exported classes,
# and the internal classes left visible for hosts that link them.
set(library ${prefix}/${LIBDIR}/libOrvelLibObj.so.8.3)
run(${READELF} -d ${library})
if(NOT last_output MATCHES "Library soname: \\[libOrvelLibObj\\.so\\.8\\]")
  message(FATAL_ERROR "soname is not libOrvelLibObj.so.8:\n${last_output}")
endif()
run(${NM} -D -C --defined-only ${library})
set(exported "${last_output}")
set(members
  "OrvelLibDocument::OrvelLibDocument()" "OrvelLibDocument::~OrvelLibDocument()"
  "OrvelLibDocument::initialiseScript(" "OrvelLibDocument::initialiseSingleDevice("
  "OrvelLibDocument::close()" "OrvelLibDocument::getVersion(" "OrvelLibDocument::getUSBParameters("
  "OrvelLibDocument::setUSBParameters(" "OrvelLibDocument::resetAllDevices()"
  "OrvelLibDocument::resetAllPorts()" "OrvelLibDocument::setHardwareAveraging("
  "OrvelLibDocument::setResolution(" "OrvelLibDocument::setScanCount(" "OrvelLibDocument::setTriggerMode("
  "OrvelLibDocument::setIntegrationMode(" "OrvelLibDocument::setOutCycleCount("
  "OrvelLibDocument::setScanClockSpeed(" "OrvelLibDocument::setTriggerDelay("
  "OrvelLibDocument::setIntegrationTime(" "OrvelLibDocument::setInternalTriggerFrequency("
  "OrvelLibDocument::setSyncOutMode(" "OrvelLibDocument::setAuxOutMode("
  "OrvelLibDocument::runMeasurement()" "OrvelLibDocument::captureBackground()"
  "OrvelLibDocument::setTimeout(" "OrvelLibDocument::enableWriteScansToFile("
  "OrvelLibDocument::getResult(int) const" "OrvelLibDocument::getComplexResult(int) const"
  "OrvelLibDocument::getScan(int, int) const" "OrvelLibDocument::getComplexScan(int, int) const"
  "OrvelLibDocument::getAllScans(int) const" "OrvelLibDocument::getPDValues(int, int) const"
  "OrvelLibDocument::getPDReference(int, int) const"
  "OrvelLibException::OrvelLibException()" "OrvelLibException::OrvelLibException(OrvelLibException::ErrorCode,"
  "OrvelLibException::OrvelLibException(OrvelLibException const&)"
  "OrvelLibException::operator=(OrvelLibException const&)" "OrvelLibException::~OrvelLibException()"
  "OrvelLibException::getErrorCode() const" "OrvelLibException::getDescription"
  "OrvelLibException::getFileName" "OrvelLibException::getLineNumber() const"
  # internal classes
  "OrvelDriverDocument::connectToDevices()" "OrvelDriverScript::loadScriptText(")
foreach(member IN LISTS members)
  string(FIND "${exported}" " ${member}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${member}")
  endif()
endforeach()

separate_arguments(cxx_args UNIX_COMMAND "${CXX_ARGS}")
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")

# 1. find_package(OrvelLibObj): the README's recipe (host), and a host that
# also links the package's simulated bus and measures with an emulated
# camera (emulated_host).
set(toolchain_args "")
if(TOOLCHAIN)
  set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/cmake-build ${toolchain_args}
    -DCMAKE_PREFIX_PATH=${prefix} -DORVEL_SOURCE_DIR=${SOURCE_DIR} "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${EMULATOR} ${WORK_DIR}/cmake-build/host)
message(STATUS "find_package host: ${last_output}")
run(${EMULATOR} ${WORK_DIR}/cmake-build/emulated_host)
message(STATUS "find_package emulated host: ${last_output}")

# 2. pkg-config: only the package's own folder, nothing of the system's. The
# public headers need nothing but the standard library and the shared
# library brings its own dependencies, so the package requires no other
# package and the host links exactly what --libs prints.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
run(pkg-config --cflags OrvelLibObj)
string(STRIP "${last_output}" pc_cflags)
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
run(pkg-config --libs OrvelLibObj)
string(STRIP "${last_output}" pc_libs)
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
run(pkg-config --modversion OrvelLibObj)
string(STRIP "${last_output}" version)
if(NOT version STREQUAL "8.3")
  message(FATAL_ERROR "pkg-config version ${version}, expected 8.3")
endif()
run(${CXX} ${cxx_args} ${extra_flags} ${pc_cflags} ${consumer}/OrvelLibConsumer.cpp ${pc_libs}
    -o ${WORK_DIR}/pkgconfig-host)
# Where the host finds the library at run time is the deployment's business
# (a system folder, or a run path); here the loader is told.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${EMULATOR} ${WORK_DIR}/pkgconfig-host)
message(STATUS "pkg-config host: ${last_output}")
