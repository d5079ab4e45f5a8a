orv_bench(events SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_bench.cpp DEPS orv_events)
