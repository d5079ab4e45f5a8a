orv_bench(protocol SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp DEPS orv_protocol)
