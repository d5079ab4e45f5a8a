# HTTP throughput: the full middleware stack against a bare Beast reply,
# both loaded with wrk (bench/web_wrk.sh, or the benchmark itself).
orv_bench(web SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp DEPS orv_app_lib_http Boost::headers)
