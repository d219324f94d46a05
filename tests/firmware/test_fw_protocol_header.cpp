// The protocol header is shared by the firmware (SDCC C) and the host library (C++): it must
// compile as both, with the record layouts the stored records use.
#include <gtest/gtest.h>

#include <cstddef>

#include "qm_protocol.h"

extern "C" int qmProtocolHeaderCRecordSizes(void);

TEST(ProtocolHeader, RecordLayoutsInCpp) {
    EXPECT_EQ(sizeof(qm_device_code_record), 8u);
    EXPECT_EQ(offsetof(qm_device_code_record, marker), 6u);
    EXPECT_EQ(sizeof(qm_identity_record), 94u);
    EXPECT_EQ(offsetof(qm_identity_record, field1), 3u);
    EXPECT_EQ(offsetof(qm_identity_record, field2), 12u);
    EXPECT_EQ(offsetof(qm_identity_record, field3), 37u);
    EXPECT_EQ(offsetof(qm_identity_record, field4), 43u);
    EXPECT_EQ(sizeof(qm_calibration_record), 128u);
}

TEST(ProtocolHeader, SameSizesInC) {
    EXPECT_EQ(qmProtocolHeaderCRecordSizes(), 8 + 94 + 128);
}

TEST(ProtocolHeader, CommandCodesRunFromC0ToCB) {
    const int codes[] = {QM_CMD_WRITE_WORD,     QM_CMD_WRITE_BLOCK, QM_CMD_READ_WORD,
                         QM_CMD_READ_BLOCK,     QM_CMD_READ_STATUS, QM_CMD_READ_RECORD,
                         QM_CMD_PROGRAM_RECORD, QM_CMD_USR_CONFIG,  QM_CMD_USR_WRITE,
                         QM_CMD_USR_READ,       QM_CMD_FPGA_LOAD,   QM_CMD_FPGA_DONE};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(codes[i], 0xC0 + i);
    EXPECT_EQ(QM_CMD_FIRST, 0xC0);
    EXPECT_EQ(QM_CMD_LAST, 0xCB);
}
