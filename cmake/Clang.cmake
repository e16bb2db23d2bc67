# clang 16 with libstdc++ 12: std::expected is gated on a concepts level clang does not
# advertise although it implements what <expected> needs, and Asio does not detect
# coroutines with libstdc++. Only the fuzz build uses clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
