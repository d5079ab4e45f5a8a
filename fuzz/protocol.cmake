orv_fuzz_target(protocol_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_frame.cpp DEPS orv_protocol)
orv_fuzz_target(protocol_payload SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_payload.cpp DEPS orv_protocol)
