orv_bench(json_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_record.cpp DEPS common)
