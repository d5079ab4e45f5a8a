# Sign-ins amid a flood of wrong passwords from 240 addresses, on the
# server's pool of password computations.
orv_bench(login_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_flood.cpp DEPS orv_app_lib_http)
