# Runs one fuzz target for SECONDS on a fresh copy of its seeds (SEEDS, may be empty) in WORK.
# A crash, leak, sanitizer report or an input slower than 25 s fails the run; libFuzzer writes the
# input that did it into WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
if(SEEDS)
  file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=25 -print_final_stats=1
                        -artifact_prefix=${WORK}/ ${WORK}/corpus
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); its input is in ${WORK}")
endif()
