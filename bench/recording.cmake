orv_bench(recording SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording.cpp DEPS orv_types)
