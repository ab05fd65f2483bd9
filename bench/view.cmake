# Main view benchmark: prints figures and asserts nothing.
add_executable(view_bench ${CMAKE_CURRENT_LIST_DIR}/view_bench.cpp)
target_link_libraries(view_bench PRIVATE velmora_view)
add_test(NAME view_bench COMMAND view_bench 500)
set_tests_properties(view_bench PROPERTIES LABELS benchmark TIMEOUT 60 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
