# Engine and main-loop timer benchmarks: they print figures and assert nothing.
add_executable(timer_bench ${CMAKE_CURRENT_LIST_DIR}/timer_bench.cpp)
target_link_libraries(timer_bench PRIVATE velmora_runloop)
add_test(NAME timer_bench COMMAND timer_bench 2)
set_tests_properties(timer_bench PROPERTIES LABELS benchmark TIMEOUT 60)

add_executable(engine_timing ${CMAKE_CURRENT_LIST_DIR}/engine_timing.cpp)
target_link_libraries(engine_timing PRIVATE velmora_engine velmora_test_support Qt6::Core)
add_test(NAME engine_timing COMMAND engine_timing 5)
set_tests_properties(engine_timing PROPERTIES LABELS benchmark TIMEOUT 60 RESOURCE_LOCK jackd)

add_executable(callback_timing ${CMAKE_CURRENT_LIST_DIR}/callback_timing.cpp)
target_link_libraries(callback_timing PRIVATE velmora_engine velmora_test_support Qt6::Core)
add_test(NAME callback_timing COMMAND callback_timing 3)
set_tests_properties(callback_timing PROPERTIES LABELS benchmark TIMEOUT 60 RESOURCE_LOCK jackd)
