# Run by the example host's test (cmake -P): the example measures with
# scripts whose calculations are gated on both states of a camera's aux input
# and of a PD channel's synchronisation flag. Each run must end with status 0
# and write the CSV and a picture for every calculation that got scans; a
# calculation that no scan reached is reported, and only its picture is
# missing.
#   EXAMPLE    the example host program
#   WORK_DIR   scratch folder, emptied first

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(camera "<camera serial=\"KVBP01801XXXX\" number=\"1\" master=\"1\"/>")
set(measurement "<measurement camera=\"1\"/>")
file(WRITE ${WORK_DIR}/aux.xml "<config>\n${camera}
<calculation name=\"aux set\" auxgate=\"1\" gatestate=\"1\">${measurement}</calculation>
<calculation name=\"aux clear\" auxgate=\"1\" gatestate=\"0\">${measurement}</calculation>
</config>\n")
file(WRITE ${WORK_DIR}/pd.xml "<config>\n${camera}
<pd serial=\"KVBP00601XXXX\" number=\"1\" ch1=\"1\" ch2=\"1\"/>
<calculation name=\"in sync\" pdgate=\"1:1\" gatestate=\"1\">${measurement}</calculation>
<calculation name=\"out of sync\" pdgate=\"1:1\" gatestate=\"0\">${measurement}</calculation>
<calculation name=\"normalised\"><measurement camera=\"1\" pdnorm=\"1:2\"/></calculation>
</config>\n")

# measure(<name> <script> <scans> WITH <calculations with data...> WITHOUT <calculations without>)
function(measure name script scans)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "WITH;WITHOUT")
  set(out ${WORK_DIR}/${name})
  execute_process(COMMAND ${EXAMPLE} ${WORK_DIR}/${script} --scans ${scans} --csv ${out}.csv --png ${out}-
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
  message(STATUS "${name}:\n${output}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: the example ended with ${status}")
  endif()
  if(NOT EXISTS ${out}.csv)
    message(FATAL_ERROR "${name}: no CSV")
  endif()
  # The header and 2048 pixel rows; the first pixel's row has values in the
  # columns of every calculation with data and none in the others.
  file(STRINGS ${out}.csv rows)
  list(LENGTH rows count)
  if(NOT count EQUAL 2049)
    message(FATAL_ERROR "${name}: ${count} CSV rows, expected 2049")
  endif()
  list(GET rows 1 first)
  string(REPLACE "," ";" cells "${first}")
  foreach(index IN LISTS arg_WITH)
    math(EXPR column "1 + 2 * ${index}")
    list(GET cells ${column} value)
    if(value STREQUAL "")
      message(FATAL_ERROR "${name}: calculation ${index} has no values in the CSV")
    endif()
    if(NOT EXISTS ${out}-${index}.png)
      message(FATAL_ERROR "${name}: no picture of calculation ${index}")
    endif()
  endforeach()
  foreach(index IN LISTS arg_WITHOUT)
    math(EXPR column "1 + 2 * ${index}")
    list(GET cells ${column} value)
    if(NOT value STREQUAL "")
      message(FATAL_ERROR "${name}: calculation ${index} has values in the CSV")
    endif()
    if(EXISTS ${out}-${index}.png)
      message(FATAL_ERROR "${name}: a picture of calculation ${index}, which has no values")
    endif()
    if(NOT output MATCHES "calculation ${index}: no scan passed its gate")
      message(FATAL_ERROR "${name}: calculation ${index} is not reported as gated out")
    endif()
  endforeach()
endfunction()

measure(aux aux.xml 20 WITH 0 1)
measure(pd pd.xml 20 WITH 0 1 2)
# One scan: the aux input is clear and the PD channel in sync on it, so one
# calculation of each pair gets nothing.
measure(aux-one-scan aux.xml 1 WITH 1 WITHOUT 0)
measure(pd-one-scan pd.xml 1 WITH 0 2 WITHOUT 1)
