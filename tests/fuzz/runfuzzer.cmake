# One bounded fuzzing run: the repository corpus as seeds, a scratch folder for what it finds.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# The targets allocate much (Qt's JSON and strings): with the address sanitiser's default
# quarantine of 256 MB and every new allocation filled, the run spends most of its time in
# page faults and fills, several times slower. A 16 MB quarantine still catches a use after
# free within the many allocations that follow it.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=quarantine_size_mb=16:max_malloc_fill_size=0"
        ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        ${SCRATCH} ${CORPUS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fuzzer found a failure (exit code ${result}); the crashing input is in the "
        "working folder as crash-*.")
endif()
