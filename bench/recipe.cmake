orv_bench(recipe SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_bench.cpp DEPS orv_app_lib orv_util)
