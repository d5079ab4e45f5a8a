orv_bench(concurrent_map SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrent_map.cpp DEPS orv_util)
