# Compares the library's exported functions with the list of the module calls and the sink.
set(expected
    QM_CleanPipes QM_CloseDevice QM_GetBaseUnitRevisionLevel QM_GetStatus QM_GetUSBFrameNumber
    QM_Identify QM_OpenDevice QM_ProgramCalData QM_ProgramDeviceCodes QM_ProgramModuleIdentity
    QM_QueryOwnership QM_ReadBlock QM_ReadCalData QM_ReadDeviceCodes QM_ReadWord
    QM_ReleaseOwnership QM_RequestOwnership QM_ShowDeviceDescriptor QM_ShowInterfaceInfo
    QM_USRConfig QM_USRRead QM_USRWrite QM_WriteBlock QM_WriteKSeriesFPGA QM_WriteWord
    qmwin32_set_message_sink)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(exported)
foreach(line IN LISTS lines)
    string(REGEX MATCH "[^ ]+$" name "${line}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()
