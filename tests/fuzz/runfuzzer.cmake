# One bounded fuzzing run: the repository corpus as seeds, a scratch folder for what it finds.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        ${SCRATCH} ${CORPUS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fuzzer found a failure (exit code ${result}); the crashing input is in the "
        "working folder as crash-*.")
endif()
