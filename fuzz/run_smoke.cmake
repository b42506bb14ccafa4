# One fuzz target for a bounded time on a copy of its seeds, so the repository's corpus stays as it
# is. Called by CTest (fuzz/CMakeLists.txt) with FUZZER, TARGET, SOURCE_DIR, WORK_DIR and SECONDS.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus")
file(GLOB seeds "${SOURCE_DIR}/corpus/${TARGET}/*")
if(seeds)
	file(COPY ${seeds} DESTINATION "${WORK_DIR}/corpus")
endif()

# The bound on runs only matters on a machine fast enough to reach it before the time is up.
set(args -max_total_time=${SECONDS} -runs=200000 -timeout=60 -rss_limit_mb=4096 -detect_leaks=0
	-print_final_stats=1 "-artifact_prefix=${WORK_DIR}/")
if(EXISTS "${SOURCE_DIR}/${TARGET}.dict")
	list(APPEND args "-dict=${SOURCE_DIR}/${TARGET}.dict")
endif()
if(EXISTS "${SOURCE_DIR}/${TARGET}.options")
	file(STRINGS "${SOURCE_DIR}/${TARGET}.options" options REGEX "^-")
	list(APPEND args ${options})
endif()

execute_process(COMMAND "${FUZZER}" ${args} "${WORK_DIR}/corpus" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
	file(GLOB artifacts "${WORK_DIR}/crash-*" "${WORK_DIR}/timeout-*" "${WORK_DIR}/oom-*")
	message(FATAL_ERROR "${TARGET}: the fuzzer stopped with ${result}; inputs: ${artifacts}")
endif()
