/* Compiled as C: the header's static assertions and record types must hold there too. */
#include "qm_protocol.h"

int qmProtocolHeaderCRecordSizes(void) {
    return (int)(sizeof(qm_device_code_record) + sizeof(qm_identity_record) +
                 sizeof(qm_calibration_record));
}
