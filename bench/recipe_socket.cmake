# Recipe socket round trips of one python3 client against a bare TCP echo.
orv_bench(recipe_socket SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_socket.cpp DEPS orv_bg Boost::headers)
target_compile_definitions(bench_recipe_socket PRIVATE ORV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
target_compile_options(bench_recipe_socket PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
