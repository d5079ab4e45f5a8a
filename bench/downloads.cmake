# One-time download links and in-memory archives.
orv_bench(downloads SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp DEPS orv_app_lib)
