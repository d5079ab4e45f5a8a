orv_fuzz_target(recipe_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_input.cpp DEPS orv_bg)
