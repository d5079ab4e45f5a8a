orv_fuzz_target(serial_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_codec.cpp DEPS orv_bg)
