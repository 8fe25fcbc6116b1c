# Writes the header that names the commit the program is built from (cli/version_build_sha.h,
# kBuildSHA): the HEAD commit of the source folder when that folder is the top of a git checkout,
# else empty (an unpacked source archive, no git, or a checkout git refuses to read, such as one
# owned by another user). Run at configure time and again before every build of qrp_cli; the
# header is rewritten only when its text changes, so an unchanged commit rebuilds nothing.
#
#   cmake -DSOURCE_DIR=<src> -DOUTPUT=<header> [-DGIT_EXECUTABLE=<git>] -P version_info_build_sha.cmake
#   cmake -DSOURCE_DIR=<src> -DPRINT=ON [-DGIT_EXECUTABLE=<git>] -P ...   (prints the commit only)
if(NOT GIT_EXECUTABLE)
  find_program(GIT_EXECUTABLE git)
endif()
set(sha "")
if(GIT_EXECUTABLE AND IS_DIRECTORY "${SOURCE_DIR}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE top_rc ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_rc EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top_real)
  else()
    set(top_real "")
  endif()
  # Only the source folder's own checkout: a source archive unpacked inside another checkout
  # must not take that checkout's commit.
  if(top_real STREQUAL source_real)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_rc ERROR_QUIET)
    if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(sha "${head}")
    endif()
  endif()
endif()

if(PRINT)
  message("${sha}")
  return()
endif()
set(text "// Generated before each build by src/cli/version_info_build_sha.cmake.
#pragma once

#include <string_view>

namespace qrp::cli {

// The commit the program was built from; empty outside a git checkout.
inline constexpr std::string_view kBuildSHA = \"${sha}\";

} // namespace qrp::cli
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
