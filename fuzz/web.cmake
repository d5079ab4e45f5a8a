orv_fuzz_target(web_multipart SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_multipart.cpp DEPS orv_app_lib_http)
orv_fuzz_target(web_query SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_query.cpp DEPS orv_app_lib)
