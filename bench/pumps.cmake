orv_bench(pumps SOURCES ${CMAKE_CURRENT_LIST_DIR}/pumps.cpp DEPS orv_devices)
