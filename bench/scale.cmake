# The largest lab the whole server serves within one core with nothing lost:
# users x 254 recording devices, a serial link driven by a PID controller,
# two recipes, one WebSocket client per user and an HTTP poller.
orv_bench(scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale.cpp DEPS common)
target_compile_definitions(bench_scale PRIVATE ORV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               ORV_APP_BIN="$<TARGET_FILE:orv-app>")
add_dependencies(bench_scale orv-app)
