orv_fuzz_target(unescape SOURCES ${CMAKE_CURRENT_LIST_DIR}/unescape.cpp DEPS orv_util)
