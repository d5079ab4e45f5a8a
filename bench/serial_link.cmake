orv_bench(serial_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_link.cpp DEPS orv_bg)
target_compile_definitions(bench_serial_link PRIVATE ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
