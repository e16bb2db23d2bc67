# velmora_library(<name> [DEPS <targets...>]): a static library from src/*.cpp with its
# public headers in include/, and its gtest binary from tests/*.cpp when there are any.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A library still being written: keep its dependents configurable.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    velmora_add_tests(${name} ${tests})
    if(TARGET ${name}_tests)
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()
