# vorn_target_defaults(<target>): the project's language level, warnings and sanitizers.
set(VORN_SANITIZE_FLAGS "")
if(VORN_SANITIZE)
    set(VORN_SANITIZE_FLAGS -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
if(VORN_BUILD_FUZZERS)
    # libFuzzer's coverage in everything the fuzz targets link; the targets themselves add -fsanitize=fuzzer
    list(APPEND VORN_SANITIZE_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(vorn_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_17)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
        $<$<BOOL:${VORN_WARNINGS_AS_ERRORS}>:-Werror>
        # log lines name src/... rather than the build machine's folders
        -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
        ${VORN_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${VORN_SANITIZE_FLAGS})
endfunction()
