# Runs the built program the way the agent would ask for its version, in an empty folder (no
# configuration file), and checks exactly what reaches standard output.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})

# build_sha is the commit of the source checkout the program was built from (SOURCE_DIR, when it
# is the top of a checkout; empty otherwise), read here with git itself.
set(expected_sha "")
find_program(git_program git)
if(git_program AND SOURCE_DIR)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_rc
                  ERROR_QUIET)
  file(REAL_PATH ${SOURCE_DIR} source_real)
  if(top_rc EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH ${top} top_real)
    if(top_real STREQUAL source_real)
      execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse HEAD
                      OUTPUT_VARIABLE expected_sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()

set(record_re "^\\{\"name\":\"quorvane-rpa-plugin\\.exe\",\"file_version\":\"1\\.0\\.184\\.0\",\"product_version\":\"1\\.0\\.184\",\"lastModifiedOn\":\"0001-01-01T00:00:00Z\",\"build_sha\":\"${expected_sha}\",\"compiled_on\":\"2024-07-16T13:24:50Z\",\"running_since\":\"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9]+)?Z\"\\}$")

execute_process(COMMAND ${PLUGIN} Version
                WORKING_DIRECTORY ${WORKDIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Version exited with ${rc}: ${out} ${err}")
endif()
if(NOT out MATCHES "${record_re}")
  message(FATAL_ERROR "unexpected version record: [${out}]")
endif()

execute_process(COMMAND ${PLUGIN} version
                WORKING_DIRECTORY ${WORKDIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 30)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "\"version\" exited with ${rc}, expected 1: ${out}")
endif()
if(NOT out MATCHES "^error while reading config: code: ConfigFileError, message: failed to read config file, error: open version: [^\n]+$")
  message(FATAL_ERROR "unexpected text for a missing configuration: [${out}]")
endif()
