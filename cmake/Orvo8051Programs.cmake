# Small 8051 programs that tests and benchmarks run on the emulator, built from source at build
# time with SDCC's tools so that every run uses a real 8051 image.
find_program(ORVO_SDAS8051 sdas8051)
find_program(ORVO_SDLD sdld)
find_program(ORVO_SDCC sdcc)

# orvo_assemble_8051(<output.ihx> <source.asm>): assembles and links one absolute program.
function(orvo_assemble_8051 output source)
    if(NOT ORVO_SDAS8051 OR NOT ORVO_SDLD)
        message(FATAL_ERROR "sdas8051/sdld not found (Debian package sdcc)")
    endif()
    get_filename_component(dir ${output} DIRECTORY)
    get_filename_component(name ${output} NAME_WE)
    get_filename_component(src ${source} ABSOLUTE)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${ORVO_SDAS8051} -plosgff ${dir}/${name}.rel ${src}
        COMMAND ${ORVO_SDLD} -i ${output} ${dir}/${name}.rel
        DEPENDS ${src}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        COMMENT "Assembling ${name} for the 8051"
        VERBATIM)
endfunction()

# orvo_compile_8051(<output.ihx> <source.c> [sdcc options...]): compiles one C program for the
# plain 8051 with SDCC.
function(orvo_compile_8051 output source)
    if(NOT ORVO_SDCC)
        message(FATAL_ERROR "sdcc not found (Debian package sdcc)")
    endif()
    get_filename_component(dir ${output} DIRECTORY)
    get_filename_component(name ${output} NAME_WE)
    get_filename_component(src ${source} ABSOLUTE)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${ORVO_SDCC} -mmcs51 ${ARGN} -o ${output} ${src}
        DEPENDS ${src}
        WORKING_DIRECTORY ${dir}
        COMMENT "Compiling ${name} with SDCC for the 8051"
        VERBATIM)
endfunction()
