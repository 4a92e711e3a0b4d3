# The /ai stream benchmark: a tool that writes 200-byte lines (built as `claude`, alone in its
# directory) and a client that reads it through /ai, straight from its pipe, through a bare relay
# thread and through socat.
# `cmake --build --preset bench --target bench_ai_stream` builds and runs it.
add_executable(vesk_ai_stream_tool ${CMAKE_CURRENT_LIST_DIR}/ai_stream_tool.cpp)
target_include_directories(vesk_ai_stream_tool PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vesk_ai_stream_tool PROPERTIES
  OUTPUT_NAME claude
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ai_stream_tool)
add_executable(vesk_ai_stream ${CMAKE_CURRENT_LIST_DIR}/ai_stream.cpp)
target_link_libraries(vesk_ai_stream PRIVATE Threads::Threads)
target_include_directories(vesk_ai_stream PRIVATE ${PROJECT_SOURCE_DIR})
add_custom_target(bench_ai_stream
  COMMAND vesk_ai_stream $<TARGET_FILE:vesk-proxy> $<TARGET_FILE_DIR:vesk_ai_stream_tool>
  DEPENDS vesk-proxy vesk_ai_stream vesk_ai_stream_tool
  USES_TERMINAL
  COMMENT "/ai stream benchmark: direct pipe, bare relay, socat and /ai, interleaved rounds")
