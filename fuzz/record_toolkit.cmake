orv_fuzz_target(record_toolkit SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_toolkit.cpp DEPS common)
