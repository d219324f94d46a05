# Fuzz targets of the parsers of outside input. tests/fuzz/README.md says how to add one.
#
# A fuzz target is one source file defining
#     extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
# plus a folder of seed inputs committed beside it. Each target is built twice over:
#   - in every normal or sanitizer tree (g++) as a replay program, run by ctest as
#     <name>.replay on every committed input, so a crash that fuzzing once found stays a
#     regression test, under AddressSanitizer and UBSan in build-asan/ too;
#   - in the fuzzing tree build-fuzz/ (clang, ORVO_FUZZ=ON, scripts/fuzz.sh) as a libFuzzer program
#     with AddressSanitizer and UBSan, which scripts/fuzz.sh runs for a bounded time.
option(ORVO_FUZZ "Build the fuzz targets with libFuzzer (needs clang)" OFF)

if(ORVO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ORVO_FUZZ needs clang (configure with CC=clang CXX=clang++)")
    endif()
    # Every library a fuzz target links is instrumented for coverage and checked by the
    # sanitizers, not only the target's own file.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(orvo_fuzzers)
    # The list scripts/fuzz.sh runs: one line per target, "<name><TAB><seed corpus folder>".
    set(ORVO_FUZZER_LIST ${CMAKE_BINARY_DIR}/fuzzers.txt)
    file(WRITE ${ORVO_FUZZER_LIST} "")
endif()

# orvo_add_fuzzer(<name> SOURCES <files>... [LIBS <targets>...] CORPUS <folder>)
#   <name>    program name, by custom fuzz_<what it reads>
#   SOURCES   the file with LLVMFuzzerTestOneInput (and any helper of its own)
#   LIBS      the libraries holding the parser
#   CORPUS    the committed seed inputs (one file each); reproducers of findings go here too
function(orvo_add_fuzzer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS" "SOURCES;LIBS")
    if(NOT arg_SOURCES OR NOT arg_CORPUS)
        message(FATAL_ERROR "orvo_add_fuzzer(${name}): SOURCES and CORPUS are required")
    endif()
    get_filename_component(corpus ${arg_CORPUS} ABSOLUTE)
    if(NOT IS_DIRECTORY ${corpus})
        message(FATAL_ERROR "orvo_add_fuzzer(${name}): no corpus folder ${corpus}")
    endif()

    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    if(ORVO_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        add_dependencies(orvo_fuzzers ${name})
        file(APPEND ${ORVO_FUZZER_LIST} "${name}\t${corpus}\n")
    else()
        if(NOT TARGET orvo_fuzz_replay)
            add_library(orvo_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
        endif()
        target_link_libraries(${name} PRIVATE orvo_fuzz_replay)
        add_test(NAME ${name}.replay COMMAND ${name} ${corpus})
    endif()
endfunction()
