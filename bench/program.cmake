# Whole-program benchmarks: they print figures and assert nothing.
add_executable(program_timing ${CMAKE_CURRENT_LIST_DIR}/program_timing.cpp)
target_link_libraries(program_timing PRIVATE velmora_e2e_harness)
add_test(NAME program_timing COMMAND program_timing 10)
set_tests_properties(program_timing PROPERTIES LABELS benchmark TIMEOUT 60 RESOURCE_LOCK jackd)

add_executable(restart_timing ${CMAKE_CURRENT_LIST_DIR}/restart_timing.cpp)
target_link_libraries(restart_timing PRIVATE velmora_restart_session)
add_test(NAME restart_timing COMMAND restart_timing)
set_tests_properties(restart_timing PROPERTIES LABELS benchmark TIMEOUT 60 RESOURCE_LOCK jackd
                     ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
