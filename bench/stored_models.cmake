# A user's stored-setup page out of 10,000 rows, and a save of a live
# 20-device simulation setup as a new stored setup.
orv_bench(stored_models SOURCES ${CMAKE_CURRENT_LIST_DIR}/stored_models.cpp DEPS orv_app_lib orv_db)
