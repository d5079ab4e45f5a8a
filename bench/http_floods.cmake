# The other user's GETs while one user floods the HTTP server, for the server
# binary of this build and, beside it in the same run, ORV_BENCH_BASE_BIN.
orv_bench(http_floods SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_floods.cpp DEPS)
target_compile_definitions(bench_http_floods PRIVATE ORV_APP_BIN="$<TARGET_FILE:orv-app>"
                           ORV_FLOODS_CLIENT="${PROJECT_SOURCE_DIR}/orv-app/tests/floods_client.py")
add_dependencies(bench_http_floods orv-app)
