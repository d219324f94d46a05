/*
 * qmwin32: the module API library of the QM4200 USB acquisition module.
 *
 * Every function takes the unit number (1 to 4; only its low 8 bits count) first and returns a
 * 32-bit integer: 0 is failure, anything else success, a count or a value as each call says.
 * Buffers belong to the caller and are filled in place. A unit is reached through the driver
 * daemon's device QMUSB-n (see qmusb_device.h, which this header includes, for the device-control
 * codes and where the devices live).
 *
 * One exchange mutex serialises the command exchanges of every thread of every process that has
 * the library loaded; a shared section holds the advisory ownership bits. Both live in the device
 * directory, so only the users who may open the devices share them, and both disappear when the
 * last process unloads the library.
 *
 * Messages (bad unit, bad length, null address, driver failure, the descriptor displays) go
 * through a message sink: one line "<title>: <text>" on standard error unless the program
 * installs its own with qmwin32_set_message_sink. The sink is called on the calling thread and
 * the call waits until it returns, as it would wait for a modal message box.
 *
 * Addresses are the platform's pointers; all other arguments and every result are 32 bits wide.
 */
#ifndef QMWIN32_H
#define QMWIN32_H

#include <stdint.h>

#include "qmusb_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QMWIN32_BUILDING)
#define QMWIN32_API __attribute__((visibility("default")))
#else
#define QMWIN32_API
#endif

/* Open, close and the advisory ownership bits. None of these shows a message. When
 * QM_OpenDevice returns 0, errno says why: EACCES (or EPERM) when the user may not use the
 * devices (not a member of the group that owns the device directory), ENOENT or ECONNREFUSED
 * when no daemon serves the unit. */
QMWIN32_API int32_t QM_OpenDevice(uint32_t unit);
QMWIN32_API int32_t QM_CloseDevice(uint32_t unit);
QMWIN32_API int32_t QM_RequestOwnership(uint32_t unit);
QMWIN32_API int32_t QM_ReleaseOwnership(uint32_t unit);
QMWIN32_API int32_t QM_QueryOwnership(uint32_t unit);

/* Transfers. Module address and options: the low byte is sent. Counts are words, 1 to 2048.
 * value: its first two bytes, low byte first, are the word written. */
QMWIN32_API int32_t QM_WriteWord(uint32_t unit, uint32_t address, const void* value);
QMWIN32_API int32_t QM_WriteBlock(uint32_t unit, uint32_t address, uint32_t options, uint32_t count,
                                  const int32_t* words);
QMWIN32_API int32_t QM_ReadWord(uint32_t unit, uint32_t address, int32_t* value);
/* options bit 0: ask the status first and read nothing while no data are available; bit 1:
 * clear the high byte of every word; bit 2: clear the low byte. Returns the words received. */
QMWIN32_API int32_t QM_ReadBlock(uint32_t unit, uint32_t address, uint32_t options, uint32_t count,
                                 int32_t* words);
QMWIN32_API int32_t QM_GetStatus(uint32_t unit, uint8_t* status);
QMWIN32_API int32_t QM_USRConfig(uint32_t unit, const uint8_t* value);
QMWIN32_API int32_t QM_USRWrite(uint32_t unit, const uint8_t* value);
QMWIN32_API int32_t QM_USRRead(uint32_t unit, uint8_t* value);
QMWIN32_API int32_t QM_GetUSBFrameNumber(uint32_t unit);
QMWIN32_API int32_t QM_CleanPipes(uint32_t unit);

/* Stored records, revision, descriptor displays and the FPGA load. */
QMWIN32_API int32_t QM_GetBaseUnitRevisionLevel(uint32_t unit);
/* code1..code3 receive the codes zero-extended; marker (2 bytes) the character and a zero. */
QMWIN32_API int32_t QM_ReadDeviceCodes(uint32_t unit, int32_t* code1, int32_t* code2,
                                       int32_t* code3, char* marker);
QMWIN32_API int32_t QM_ProgramDeviceCodes(uint32_t unit, const uint16_t* code1,
                                          const uint16_t* code2, const uint16_t* code3,
                                          const char* marker);
/* Buffers of at least 9, 25, 6 and 51 bytes; "N/A" in each for a module never identified. */
QMWIN32_API int32_t QM_Identify(uint32_t unit, char* field1, char* field2, char* field3,
                                char* field4);
/* Strings of at most 8, 24, 5 and 50 characters; a longer one is cut to its field. */
QMWIN32_API int32_t QM_ProgramModuleIdentity(uint32_t unit, const char* field1, const char* field2,
                                             const char* field3, const char* field4);
QMWIN32_API int32_t QM_ReadCalData(uint32_t unit, uint8_t* record128);
QMWIN32_API int32_t QM_ProgramCalData(uint32_t unit, const uint8_t* record128);
QMWIN32_API int32_t QM_ShowInterfaceInfo(uint32_t unit);
QMWIN32_API int32_t QM_ShowDeviceDescriptor(uint32_t unit);
/* Loads a configuration file of 1 to 65535 bytes; returns the FPGA's done line (1 or 0). */
QMWIN32_API int32_t QM_WriteKSeriesFPGA(uint32_t unit, const char* fileName);

/* The message sink. icon is one of QMWIN32_ICON_*. A null sink restores the default (standard
 * error). The sink may be called from any thread that calls the library. */
#define QMWIN32_ICON_NONE 0
#define QMWIN32_ICON_ERROR 1
typedef void (*qmwin32_message_sink)(void* context, const char* title, const char* text, int icon);
QMWIN32_API void qmwin32_set_message_sink(qmwin32_message_sink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* QMWIN32_H */
