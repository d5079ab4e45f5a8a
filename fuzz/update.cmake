orv_fuzz_target(update SOURCES ${CMAKE_CURRENT_LIST_DIR}/update.cpp DEPS common)
