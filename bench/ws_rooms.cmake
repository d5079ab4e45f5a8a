# WebSocket rooms under load: 200 Node.js clients in 100 rooms with 20
# simulated devices each; server CPU and push-interval jitter.
orv_bench(ws_rooms SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_rooms.cpp DEPS orv_ws orv_db)
target_compile_definitions(bench_ws_rooms PRIVATE ORV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
