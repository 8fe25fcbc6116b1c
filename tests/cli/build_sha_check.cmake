# The build-commit header (src/cli/version_info_build_sha.cmake) over made-up source folders:
# a fresh checkout gets its HEAD, a new commit changes the header and an unchanged one leaves it
# untouched, and a folder that is not the top of a checkout gets an empty commit, also when it
# lies inside a checkout (WORKDIR lies in the build folder, itself usually inside the clone).
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/repo ${WORKDIR}/repo/unpacked ${WORKDIR}/plain)

function(git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${WORKDIR}/repo -c user.name=qrp
                          -c user.email=qrp@example.invalid -c commit.gpgsign=false ${ARGN}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed: ${out}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# The commit the header names, and the header's text.
function(header_sha source out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${WORKDIR}/sha.h
                          -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -P ${SCRIPT}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the build-commit script failed for ${source}: ${err}")
  endif()
  file(READ ${WORKDIR}/sha.h text)
  if(NOT text MATCHES "kBuildSHA = \"([0-9a-f]*)\";")
    message(FATAL_ERROR "no kBuildSHA in the header: ${text}")
  endif()
  set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(expect what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got [${got}], want [${want}]")
  endif()
endfunction()

git(init -q)
file(WRITE ${WORKDIR}/repo/a.txt "one\n")
git(add a.txt)
git(commit -q -m one)
git(rev-parse HEAD)
set(first "${git_out}")
header_sha(${WORKDIR}/repo got)
expect("a checkout's HEAD" "${got}" "${first}")
string(LENGTH "${got}" length)
expect("a full commit id" "${length}" "40")

# Unchanged commit: the header is not written again, so nothing that includes it is rebuilt.
file(TIMESTAMP ${WORKDIR}/sha.h before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
header_sha(${WORKDIR}/repo got)
file(TIMESTAMP ${WORKDIR}/sha.h after "%s")
expect("an unchanged header keeps its time" "${after}" "${before}")

file(WRITE ${WORKDIR}/repo/a.txt "two\n")
git(commit -q -a -m two)
git(rev-parse HEAD)
set(second "${git_out}")
header_sha(${WORKDIR}/repo got)
expect("the new HEAD" "${got}" "${second}")
if(first STREQUAL second)
  message(FATAL_ERROR "two commits with one id")
endif()

header_sha(${WORKDIR}/repo/unpacked got)
expect("a folder inside a checkout but not its top" "${got}" "")
header_sha(${WORKDIR}/plain got)
expect("a folder outside any checkout of its own" "${got}" "")
header_sha(${WORKDIR}/missing got)
expect("a missing folder" "${got}" "")
file(REMOVE_RECURSE ${WORKDIR})
