orv_fuzz_target(recipe_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_output.cpp DEPS common orv_util)
