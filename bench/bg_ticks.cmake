# Simulation and PID ticks of 100 simulation users.
orv_bench(bg_ticks SOURCES ${CMAKE_CURRENT_LIST_DIR}/bg_ticks.cpp DEPS orv_bg)
target_compile_options(bench_bg_ticks PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
