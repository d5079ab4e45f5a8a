# clang 14 fails to emit one instance of the event's diagnostic form that this
# target links, so under libFuzzer it needs clang 15 or later; the corpus
# replay builds everywhere.
if(ORV_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  return()
endif()
orv_fuzz_target(recipe_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_input.cpp DEPS orv_bg)
