# The largest simulated lab one core serves at 10 Hz with nothing lost:
# users x 254 recording devices, two recipes, a PID controller and one
# WebSocket client per user.
orv_bench(scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale.cpp DEPS orv_bg orv_ws orv_db Boost::headers)
target_compile_definitions(bench_scale PRIVATE ORV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(bench_scale PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
