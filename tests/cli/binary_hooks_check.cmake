# Looks for the kill points' variable name in the built program: present in a test build
# (EXPECTED=ON), absent from a product build. The absence proves something only about the
# plugin itself, so the file must be there and carry a text every build of the plugin holds.
if(NOT PLUGIN OR NOT EXISTS "${PLUGIN}" OR IS_DIRECTORY "${PLUGIN}")
  message(FATAL_ERROR "'${PLUGIN}': no program to look at")
endif()
file(STRINGS "${PLUGIN}" own REGEX "Tessarine-Plugin-Task-Input" LIMIT_COUNT 1)
if(NOT own)
  message(FATAL_ERROR "${PLUGIN}: not the plugin (it lacks the task header's name)")
endif()
file(STRINGS "${PLUGIN}" hits REGEX "QRP_TEST_KILL_AT")
if(EXPECTED AND NOT hits)
  message(FATAL_ERROR "${PLUGIN}: a test build without its kill points")
endif()
if(NOT EXPECTED AND hits)
  message(FATAL_ERROR "${PLUGIN}: a product build that carries the test kill points")
endif()
