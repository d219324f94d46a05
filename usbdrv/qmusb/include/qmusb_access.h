// What to tell a user whose open of a module device, or of the library's shared objects beside
// the devices, was refused (EACCES, EPERM): the device directory belongs to the module group,
// and only its members get in. Shared by the programs that report a failed open, so they all
// name the same group and the same way to join it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qmusb_device.h"

namespace qmusb {

// The group that owns the device directory ("qmusb" when it cannot be told).
inline std::string deviceGroup(gid_t* gidOut = nullptr) {
    const char* dir = std::getenv(QMUSB_DEVICE_DIR_ENV);
    if (dir == nullptr || *dir == '\0') dir = QMUSB_DEFAULT_DEVICE_DIR;
    struct stat st {};
    if (::stat(dir, &st) != 0) return "qmusb";
    if (gidOut) *gidOut = st.st_gid;
    const group* g = ::getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

// One sentence: who may use the module and how this user becomes one of them.
inline std::string accessAdvice() {
    gid_t gid = static_cast<gid_t>(-1);
    const std::string group = deviceGroup(&gid);
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw != nullptr ? pw->pw_name : "$USER";
    // A member already: then the directory or its files keep the group out, which joining
    // cannot mend.
    if (gid != static_cast<gid_t>(-1)) {
        bool member = ::getegid() == gid;
        const int count = ::getgroups(0, nullptr);
        std::vector<gid_t> own(static_cast<std::size_t>(std::max(count, 0)));
        if (count > 0 && ::getgroups(count, own.data()) == count)
            member = member || std::find(own.begin(), own.end(), gid) != own.end();
        if (member) {
            const char* dir = std::getenv(QMUSB_DEVICE_DIR_ENV);
            if (dir == nullptr || *dir == '\0') dir = QMUSB_DEFAULT_DEVICE_DIR;
            return "the user " + user + " is in the group " + group + ", but " + dir +
                   " or a file in it does not let that group read and write (the daemon makes "
                   "the directory with mode 0770 and its files 0660)";
        }
    }
    // Added to the group already, but this session started before: its processes do not carry
    // the group until the user logs in again.
    if (pw != nullptr && gid != static_cast<gid_t>(-1)) {
        int n = 64;
        std::vector<gid_t> listed(static_cast<std::size_t>(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &n) < 0) {
            listed.resize(static_cast<std::size_t>(n));
            if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &n) < 0) n = 0;
        }
        listed.resize(static_cast<std::size_t>(std::max(n, 0)));
        if (std::find(listed.begin(), listed.end(), gid) != listed.end())
            return "the user " + user + " was added to the group " + group +
                   " after this session began; log out and in again (or run \"newgrp " + group +
                   "\") to use the module";
    }
    return "the user " + user + " is not a member of the group " + group +
           ", whose members may use the module; join it with \"sudo adduser " + user + " " + group +
           "\", then log out and in again";
}

}  // namespace qmusb
