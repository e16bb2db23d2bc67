add_compile_options(-Wall -Wextra -Wpedantic)
if(VELMORA_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 flags Asio's coroutine-frame delete as mismatched with its new, and
  # optional/variant members moved through coroutine frames as maybe uninitialized: false
  # positives on every awaitable.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
