// The shared section's life, seen from client processes only: this test program does not load
// the library itself, so when its qmtool processes are gone nobody has it loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "device_dir.h"
#include "tool_process.h"

namespace {

using qmtest::ToolProcess;

// The section lives beside the devices; each test has a directory of its own.
class SectionLifetime : public ::testing::Test {
  protected:
    void SetUp() override { qmtest::useDeviceDir(dir.path()); }
    bool sectionExists() const {
        const std::string path =
            dir.path() + "/qmwin32memfilemap." + std::getenv("QMWIN32_NAMESPACE");
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    }
    qmtest::TempDir dir;
};

TEST_F(SectionLifetime, TheLastProcessToUnloadTakesTheSectionAndItsBitsAway) {
    {
        ToolProcess a(1), b(4);
        EXPECT_EQ(a.run("own-request"), "1");
        EXPECT_EQ(b.run("own-request"), "1");
        EXPECT_EQ(b.run("own-query"), "1");
        EXPECT_TRUE(sectionExists());
        EXPECT_EQ(a.finish(), 0);
        EXPECT_TRUE(sectionExists());
        ToolProcess c(1);
        EXPECT_EQ(c.run("own-query"), "1") << "a mark outlives its process while others run";
    }
    EXPECT_FALSE(sectionExists());
    ToolProcess fresh(1);
    EXPECT_EQ(fresh.run("own-query"), "0");
    ToolProcess fresh4(4);
    EXPECT_EQ(fresh4.run("own-query"), "0");
}

TEST_F(SectionLifetime, ALastProcessThatDiesLeavesNoBitsForTheNext) {
    {
        ToolProcess a(3);
        EXPECT_EQ(a.run("own-request"), "1");
        a.kill();
        a.finish();
    }
    // The dead process could not remove the section; the next one starts it afresh anyway.
    ToolProcess next(3);
    EXPECT_EQ(next.run("own-query"), "0");
    EXPECT_EQ(next.run("own-request"), "1");
}

}  // namespace
