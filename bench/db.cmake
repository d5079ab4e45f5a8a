orv_bench(db SOURCES ${CMAKE_CURRENT_LIST_DIR}/db.cpp DEPS orv_app_lib orv_db)
