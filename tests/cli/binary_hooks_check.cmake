# Looks for the kill points' variable name in the built program: present in a test build
# (EXPECTED=ON), absent from a product build.
file(STRINGS ${PLUGIN} hits REGEX "QRP_TEST_KILL_AT")
if(EXPECTED AND NOT hits)
  message(FATAL_ERROR "${PLUGIN}: a test build without its kill points")
endif()
if(NOT EXPECTED AND hits)
  message(FATAL_ERROR "${PLUGIN}: a product build that carries the test kill points")
endif()
