orv_bench(state SOURCES ${CMAKE_CURRENT_LIST_DIR}/state.cpp DEPS orv_app_lib)
