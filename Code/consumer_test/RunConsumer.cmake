# The consumer test: configures the consumer project in BINARY_DIR against the
# checkout BRIMTAL_SOURCE_DIR with the compilers and generator given, builds it
# with JOBS jobs and runs it on the scripts folder SCRIPTS, in BINARY_DIR.
#   cmake -DBRIMTAL_SOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DC_COMPILER=...
#         -DCXX_COMPILER=... -DJOBS=... -DSCRIPTS=... -P RunConsumer.cmake

function(run_step name)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "The consumer's ${name} failed: ${result}")
    endif()
endfunction()

run_step(configuration ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
         -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=${CMAKE_CURRENT_LIST_DIR}/NoTestFrameworks.cmake
         -DBRIMTAL_SOURCE_DIR=${BRIMTAL_SOURCE_DIR})
run_step(build ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${JOBS})
# The stores create the folder "db" in the working directory.
run_step(run ${CMAKE_COMMAND} -E chdir ${BINARY_DIR} ${BINARY_DIR}/consumer ${SCRIPTS})
