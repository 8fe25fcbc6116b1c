# Shared build settings and the one-library-per-folder rule.
#
# qrp_module(name DEPS ...) builds the *.cpp of the calling folder and of its sub-folders into the
# library qrp_<name>. Platform files are picked by their suffix: *_win.cpp on Windows, *_posix.cpp
# elsewhere. A folder without sources yet becomes an interface library so that its dependants still
# configure.

function(qrp_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8)
    if(QRP_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    # Every warning counts, in optimised builds too. GCC 12 takes a std::string assigned a
    # literal, or "text" + a std::string (an insert at the front), for an overlapping copy when
    # it inlines them at -O2 and above (-Wrestrict, GCC bug 105329): such texts are built by
    # appending, and a one-character text is assigned as a character.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(QRP_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

function(qrp_platform_filter out)
  set(result)
  foreach(f IN LISTS ARGN)
    if(WIN32 AND f MATCHES "_posix(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(qrp_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  qrp_platform_filter(sources ${sources})
  if(sources)
    add_library(qrp_${name} STATIC ${sources})
    target_include_directories(qrp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qrp_${name} PUBLIC ${M_DEPS})
    qrp_warnings(qrp_${name})
  else()
    add_library(qrp_${name} INTERFACE)
    target_include_directories(qrp_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qrp_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# qrp_test(module [DEPS ...]) builds the calling folder's *.cpp into one GoogleTest program
# test_<module> linked with qrp_<module>.
function(qrp_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  qrp_platform_filter(sources ${sources})
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE qrp_${name} ${T_DEPS} GTest::gmock_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  qrp_warnings(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QRP_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
