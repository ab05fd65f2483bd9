# Engine and main-loop timer benchmarks: they print figures and assert nothing.
add_executable(timer_bench ${CMAKE_CURRENT_LIST_DIR}/timer_bench.cpp)
target_link_libraries(timer_bench PRIVATE velmora_runloop)
add_test(NAME timer_bench COMMAND timer_bench 2)
set_tests_properties(timer_bench PROPERTIES LABELS benchmark TIMEOUT 60)
