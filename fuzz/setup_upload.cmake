orv_fuzz_target(setup_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_upload.cpp DEPS orv_app_lib)
