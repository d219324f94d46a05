#ifndef QM_FW_DESCRIPTORS_H
#define QM_FW_DESCRIPTORS_H

#define DESC_DEVICE_LENGTH 18
#define DESC_CONFIGURATION_TOTAL 32

extern __code const unsigned char device_descriptor[DESC_DEVICE_LENGTH];
/* Configuration, interface and both endpoint descriptors, contiguous. */
extern __code const unsigned char configuration_descriptor[DESC_CONFIGURATION_TOTAL];
/* String descriptors by index; each starts with its own length. */
#define DESC_STRING_COUNT 3
extern __code const unsigned char* __code const string_descriptors[DESC_STRING_COUNT];

#endif
