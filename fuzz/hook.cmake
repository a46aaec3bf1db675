# Adds the fuzz targets to a build whose top-level CMakeLists does not add
# fuzz/ itself: scripts/fuzz.sh passes this file as CMAKE_PROJECT_INCLUDE.
# The targets are added once the top-level file has been read, so that the
# source lists it defines are known.
function(vesk_add_fuzz_targets)
  if(NOT TARGET fuzzers)
    include(${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vesk_add_fuzz_targets)
