/* A module library that lacks all but one of the recorder's functions: the recorder must refuse
 * to switch on with it, naming what is missing. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t QM_OpenDevice(uint32_t unit)
{
    return unit != 0;
}
