// The module board behind the controller, reached through the controller's ports and external
// bus as the firmware reaches it (the core held, MOVX through the core's bus): word registers
// addressed by port B, the user port and the meter's readiness, the 32-word frame capture, the
// status lines and the FPGA configuration.
#include <gtest/gtest.h>

#include <vector>

#include "board/module_board.h"
#include "cpu/cpu8051.h"
#include "ezusb/ezusb.h"
#include "module/emulated_module.h"

namespace orvo::emu {
namespace {

using namespace ezreg;
using meter::MeterFrame;

// The frame as the acquisition tick decodes the 32 words.
MeterFrame decode(const std::vector<uint16_t>& w) {
    MeterFrame f;
    f.currentValid = w[2] & 1;
    f.temperatureValid = w[2] & 2;
    f.rangeX10 = w[30] & 4;
    for (int k = 0; k <= 28; ++k) {
        f.currentRaw |= static_cast<uint32_t>(w[3 + k] & 1) << (28 - k);
        f.temperatureRaw |= static_cast<uint32_t>((w[3 + k] >> 1) & 1) << (28 - k);
    }
    return f;
}

void expectSameFrame(const MeterFrame& a, const MeterFrame& b) {
    EXPECT_EQ(a.currentValid, b.currentValid);
    EXPECT_EQ(a.temperatureValid, b.temperatureValid);
    EXPECT_EQ(a.rangeX10, b.rangeX10);
    EXPECT_EQ(a.currentRaw, b.currentRaw);
    EXPECT_EQ(a.temperatureRaw, b.temperatureRaw);
}

class Board : public ::testing::Test {
  protected:
    // The firmware's set-up: RD# and WR# strobes on port C lines 7 and 6.
    void SetUp() override { wr(PORTCCFG, 0xC0); }
    uint8_t rd(uint16_t a) { return m.cpu().readXdata(a); }
    void wr(uint16_t a, uint8_t v) { m.cpu().writeXdata(a, v); }
    void setAddress(uint8_t address) {
        wr(OEB, 0xFF);
        wr(OUTB, address);
    }
    std::vector<uint16_t> readWords(uint8_t address, int n) {
        setAddress(address);
        std::vector<uint16_t> w;
        for (int i = 0; i < n; ++i) {
            uint8_t low = rd(0x8002);
            w.push_back(static_cast<uint16_t>(low | rd(0x8003) << 8));
        }
        return w;
    }
    void useFrame(const MeterFrame& f) {
        frame = f;
        ready = true;
        m.setFrameSource([this] { return ready; },
                         [this] {
                             ready = false;
                             return frame;
                         });
    }

    EmulatedModule m;
    MeterFrame frame;
    bool ready = false;
};

TEST_F(Board, FrameCaptureMatchesTheMeterFrame) {
    const MeterFrame frames[] = {
        {true, true, false, 536870911u, 0u},
        {true, false, true, 0x0ABCDEF1u & 0x1FFFFFFF, 25u * 715828u},
        {false, true, false, 1u, (1u << 28)},
        {false, false, true, 0u, 0x1FFFFFFFu},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.currentRaw);
        useFrame(f);
        EXPECT_EQ(rd(0x8004) & 1, 0) << "a new frame is ready";
        EXPECT_TRUE(rd(PINSC) & 0x04) << "data available";
        auto words = readWords(0, 32);
        EXPECT_EQ(words[0] & 3, 0);
        EXPECT_EQ(words[1] & 3, 0);
        expectSameFrame(decode(words), f);
        auto expected = ModuleBoard::frameWords(f);
        EXPECT_EQ(words, std::vector<uint16_t>(expected.begin(), expected.end()));
        EXPECT_EQ(rd(0x8004) & 1, 1) << "the frame was taken";
        EXPECT_FALSE(rd(PINSC) & 0x04) << "all words read: no more data";
        // Reading again without a new frame returns the same capture.
        EXPECT_EQ(readWords(0, 32), words);
    }
}

TEST_F(Board, DataAvailableStopsAtTheEndOfTheCapture) {
    useFrame({true, true, false, 12345, 678});
    setAddress(0);
    int wordsWhileAvailable = 0;
    for (int i = 0; i < 40; ++i) {
        (void)rd(0x8002);
        (void)rd(0x8003);
        ++wordsWhileAvailable;
        if (!(rd(PINSC) & 0x04)) break;
    }
    EXPECT_EQ(wordsWhileAvailable, 32);
}

TEST_F(Board, WordRegistersAddressedByPortB) {
    // The switch-on pulse: 0x0002 then 0x0000 to the output word at address 0.
    for (uint16_t w : {0x0002, 0x0000}) {
        setAddress(0);
        wr(0x8000, static_cast<uint8_t>(w));
        wr(0x8001, static_cast<uint8_t>(w >> 8));
    }
    EXPECT_EQ(m.board().outputWordLog(), (std::vector<uint16_t>{0x0002, 0x0000}));
    // A block written once addressed, read back from the same place.
    setAddress(0x40);
    for (uint16_t w : {0x1234, 0xBEEF, 0x0001}) {
        wr(0x8000, static_cast<uint8_t>(w));
        wr(0x8001, static_cast<uint8_t>(w >> 8));
    }
    EXPECT_EQ(m.board().word(0x41), 0xBEEF);
    EXPECT_EQ(readWords(0x40, 3), (std::vector<uint16_t>{0x1234, 0xBEEF, 0x0001}));
    EXPECT_EQ(readWords(0x41, 1), (std::vector<uint16_t>{0xBEEF}));
}

TEST_F(Board, UserPortAndStatusLines) {
    useFrame({});
    ready = false;
    wr(0x8005, 0xF0);  // high nibble outputs
    wr(0x8006, 0xA5);
    m.board().setUserPortInputs(0x0C);
    EXPECT_EQ(rd(0x8004), 0xA0 | 0x0C | 0x01);  // bit 0: no new frame
    ready = true;
    EXPECT_EQ(rd(0x8004), 0xA0 | 0x0C);

    // Status inputs as the firmware's status byte reads them.
    m.board().setInputLine(0, 1, false);
    m.board().setInputLine(2, 3, false);
    EXPECT_EQ(rd(PINSA) & 0x0F, 0x0D);
    EXPECT_EQ(rd(PINSC) & 0x0F, 0x07);  // line 2 high: data available
    // A line the controller drives reads its own output.
    wr(OEC, 0x30);
    wr(OUTC, 0x00);
    EXPECT_EQ(rd(PINSC) & 0x30, 0x00);
}

TEST_F(Board, RealMeterOnEmulatedTimeDrivesUserPortBitZero) {
    auto waitFor = [&](int bit0) {
        return m.runUntil([&] { return (rd(0x8004) & 1) == bit0; }, 2000);
    };
    ASSERT_TRUE(waitFor(0));
    MeterFrame newest = m.meter().peekFrame();
    auto words = readWords(0, 32);
    expectSameFrame(decode(words), newest);
    EXPECT_EQ(rd(0x8004) & 1, 1);
    ASSERT_TRUE(waitFor(0)) << "the next conversion comes in emulated time";
}

struct FpgaCase {
    const char* name;
    std::vector<uint8_t> image;
    bool done;
};

std::vector<FpgaCase> fpgaCases() {
    std::vector<uint8_t> payload = {1, 2, 3, 0xFF, 0x80, 0x00, 0x7F};
    auto good = FpgaConfig::makeImage(payload);
    auto padded = good;
    padded.insert(padded.begin(), {0xFF, 0xFF, 0xFF});
    auto badSum = good;
    badSum.back() ^= 1;
    auto badSync = good;
    badSync[2] = 0x00;
    auto truncated = good;
    truncated.pop_back();
    std::vector<uint8_t> empty = FpgaConfig::makeImage({});
    return {{"well formed", good, true},          {"padded", padded, true},
            {"wrong checksum", badSum, false},    {"wrong sync word", badSync, false},
            {"one byte short", truncated, false}, {"no payload", empty, false}};
}

TEST_F(Board, BusNeedsThePortCStrobes) {
    useFrame({true, false, false, 1, 0});
    wr(PORTCCFG, 0x80);  // RD# only: writes reach nothing
    setAddress(0x60);
    wr(0x8000, 0x12);
    wr(0x8001, 0x34);
    EXPECT_EQ(m.board().word(0x60), 0);
    wr(PORTCCFG, 0x00);  // no strobes at all: reads float high
    EXPECT_EQ(rd(0x8004), 0xFF);
    EXPECT_EQ(rd(0x8002), 0xFF);
    EXPECT_TRUE(ready) << "the frame stays with the meter";
}

TEST_F(Board, FpgaConfigurationThroughPortAAndTheBus) {
    EXPECT_TRUE(rd(PINSA) & 0x40) << "configured from its own memory at power-up";
    wr(OEA, 0x80);
    wr(OUTA, 0x80);
    for (const auto& c : fpgaCases()) {
        SCOPED_TRACE(c.name);
        wr(OUTA, 0x00);  // start pulse
        EXPECT_FALSE(rd(PINSA) & 0x40);
        wr(OUTA, 0x80);
        for (uint8_t b : c.image) wr(0x8000, b);
        EXPECT_EQ((rd(PINSA) & 0x40) != 0, c.done);
    }
    // Once configured, 0x8000 carries word low bytes again.
    wr(OUTA, 0x00);
    wr(OUTA, 0x80);
    const auto cases = fpgaCases();
    for (uint8_t b : cases[0].image) wr(0x8000, b);
    ASSERT_TRUE(m.board().fpga().done());
    EXPECT_EQ(m.board().fpga().payload(), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0x80, 0x00, 0x7F}));
    setAddress(0x50);
    wr(0x8000, 0x11);
    wr(0x8001, 0x22);
    EXPECT_EQ(m.board().word(0x50), 0x2211);
}

}  // namespace
}  // namespace orvo::emu
