orv_bench(handlers SOURCES ${CMAKE_CURRENT_LIST_DIR}/handlers_bench.cpp DEPS orv_app_lib)
