# Sanitizer builds. ORVO_SANITIZE picks the instrumentation of the whole tree:
#   address  AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer; any undefined
#            behaviour stops the program, so a test cannot pass over it
#   thread   ThreadSanitizer, for the tests that run threads (see orvo_thread_tests)
# scripts/test.sh builds build-asan/ and build-tsan/ this way besides the normal build/.
set(ORVO_SANITIZE "" CACHE STRING "Sanitizer instrumentation of the whole tree: address or thread")
set_property(CACHE ORVO_SANITIZE PROPERTY STRINGS "" address thread)

if(ORVO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(ORVO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT ORVO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ORVO_SANITIZE must be empty, address or thread, not ${ORVO_SANITIZE}")
endif()

# Everything the ThreadSanitizer run needs; that tree builds only this.
add_custom_target(orvo_thread_tests)

# orvo_thread_tests(<test executable>...): the tests of these GoogleTest executables run threads.
# Call it after their gtest_discover_tests(): their tests get the ctest label "threads" and the
# ThreadSanitizer tree builds and runs them.
function(orvo_thread_tests)
    foreach(target IN LISTS ARGN)
        add_dependencies(orvo_thread_tests ${target})
        # Discovered tests exist only when ctest runs, so the label is set there too: after the
        # discovery script, which leaves the names in <target>_TESTS.
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_threads_label.cmake)
        file(WRITE ${script} "if(${target}_TESTS)\n"
                             "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS threads)\n"
                             "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endforeach()
endfunction()
