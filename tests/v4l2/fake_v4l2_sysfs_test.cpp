// The user-space V4L2 camera's sysfs and /dev as a client reads them: the class folder, the char-device links,
// the attributes and uevents of each node and of the USB device above it, through the C library's own calls.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "v4l2_test_util.h"

namespace {

class SysfsTest : public v4l2test::FakeV4l2Test {};

// The entries of a folder (without . and ..), through opendir/readdir; an empty set with `ok` false when it
// cannot be opened.
std::set<std::string> List(const std::string& path, bool* ok = nullptr) {
    std::set<std::string> out;
    DIR* d = opendir(path.c_str());
    if (ok) *ok = d != nullptr;
    if (!d) return out;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.insert(name);
    }
    EXPECT_EQ(errno, 0) << "readdir ended with an error";
    closedir(d);
    return out;
}

// A file's whole text through fopen (as C clients read attributes) and through std::ifstream (as C++ ones do).
std::string ReadC(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "<" + std::string(std::strerror(errno)) + ">";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

std::string ReadCpp(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "<cannot open>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Link(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<" + std::string(std::strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

std::string Real(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return "<" + std::string(std::strerror(errno)) + ">";
    std::string out = r;
    std::free(r);
    return out;
}

constexpr const char* kUsb1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char* kNode1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video0";
// The first camera's metadata node, on the same interface.
constexpr const char* kMeta1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video1";

TEST_F(SysfsTest, ClassFolderAndCharLinksLeadToEachNode) {
    Describe("card=\"Desk Cam\" usb-id=046d:0825\ncard=\"Side Cam\"");
    // Each camera's video node and its metadata node.
    EXPECT_EQ(List("/sys/class/video4linux"), (std::set<std::string>{"video0", "video1", "video2", "video3"}));
    // sysfs's links are relative, as the kernel writes them; readlink gives them as they are.
    EXPECT_EQ(Link("/sys/class/video4linux/video0"), std::string("../../") + (kNode1 + 5));
    EXPECT_EQ(Link("/sys/dev/char/81:0"), std::string("../../") + (kNode1 + 5));
    EXPECT_EQ(Real("/sys/dev/char/81:0"), kNode1);
    EXPECT_EQ(Real("/sys/class/video4linux/video0/device/.."), kUsb1);
    EXPECT_EQ(Real("/sys/class/video4linux/video1/subsystem"), "/sys/class/video4linux");
    EXPECT_EQ(Real("/sys/dev/char/81:1"), kMeta1);
    EXPECT_EQ(Real("/sys/dev/char/81:2/device/.."), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    EXPECT_EQ(Real("/sys/class/video4linux/video7"), "<" + std::string(std::strerror(ENOENT)) + ">");

    for (const char* path : {"/sys/dev/char/81:1/uevent", "/sys/class/video4linux/video1/uevent"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadC(path), "MAJOR=81\nMINOR=1\nDEVNAME=video1\n");
        EXPECT_EQ(ReadCpp(path), "MAJOR=81\nMINOR=1\nDEVNAME=video1\n");
    }
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/name"), "Desk Cam\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video1/name"), "Desk Cam\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video2/name"), "Side Cam\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video1/index"), "1\n") << "the metadata node";
    EXPECT_EQ(ReadC("/sys/class/video4linux/video2/index"), "0\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/dev"), "81:0\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/index"), "0\n");
    // The USB device above the interface: what uvc clients read for the vendor, product and name.
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/device/../idVendor"), "046d\n");
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/device/../idProduct"), "0825\n");
    EXPECT_EQ(ReadC("/sys/dev/char/81:0/device/../product"), "Desk Cam\n");
    EXPECT_NE(ReadC(std::string(kUsb1) + "/uevent").find("DEVTYPE=usb_device\n"), std::string::npos);
    EXPECT_NE(ReadC(std::string(kUsb1) + "/1-1:1.0/uevent").find("DRIVER=uvcvideo\n"), std::string::npos);
    EXPECT_EQ(ReadC("/sys/class/video4linux/video0/nothing"), "<" + std::string(std::strerror(ENOENT)) + ">");
}

TEST_F(SysfsTest, StatAccessAndOpenAnswerAsSysfsDoes) {
    Describe("card=\"Desk Cam\"");
    struct stat st {};
    ASSERT_EQ(stat("/sys/class/video4linux/video0", &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat("/sys/class/video4linux/video0", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/sys/dev/char/81:0/uevent", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(stat("/sys/dev/char/81:5/uevent", &st), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(access("/sys/class/video4linux/video0/name", R_OK), 0);
    EXPECT_EQ(access("/sys/class/video4linux/video0/name", W_OK), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(access("/dev/video0", R_OK | W_OK), 0);
    EXPECT_EQ(access("/dev/video3", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);

    // Attributes are read-only; an fd of one reads like a file and closes like one.
    EXPECT_EQ(open("/sys/class/video4linux/video0/name", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    const int fd = open("/sys/class/video4linux/video0/index", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "0\n");
    EXPECT_EQ(close(fd), 0);
    const int at = openat(AT_FDCWD, "/sys/dev/char/81:0/dev", O_RDONLY);
    ASSERT_GE(at, 0) << std::strerror(errno);
    close(at);
}

TEST_F(SysfsTest, ListingsFollowPlugging) {
    Describe("card=\"Desk Cam\"\ncard=\"Side Cam\"");
    std::set<std::string> dev = List("/dev");
    EXPECT_TRUE(dev.count("video0") && dev.count("video1") && dev.count("video2") && dev.count("video3"));
    EXPECT_TRUE(dev.count("null")) << "the real entries of /dev stay";
    EXPECT_FALSE(List(std::string(kUsb1) + "/1-1:1.0/video4linux").empty());

    Describe("card=\"Desk Cam\" unplugged\ncard=\"Side Cam\"");
    EXPECT_EQ(List("/sys/class/video4linux"), (std::set<std::string>{"video2", "video3"}));
    dev = List("/dev");
    EXPECT_FALSE(dev.count("video0") || dev.count("video1"));
    EXPECT_TRUE(dev.count("video2"));
    EXPECT_EQ(ReadC("/sys/dev/char/81:0/uevent"), "<" + std::string(std::strerror(ENOENT)) + ">");
    bool ok = true;
    List(kUsb1, &ok);
    EXPECT_FALSE(ok) << "the unplugged camera's USB device is gone";

    // scandir, which the C library reads through its own internal calls: filtered and sorted as asked.
    struct dirent** names = nullptr;
    const int n = scandir(
        "/sys/class/video4linux", &names, [](const struct dirent* e) { return e->d_name[0] == 'v' ? 1 : 0; },
        alphasort);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names[0]->d_name, "video2");
    EXPECT_STREQ(names[1]->d_name, "video3");
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
    const int all = scandir("/dev", &names, nullptr, nullptr);
    ASSERT_GT(all, 0);
    std::set<std::string> scanned;
    for (int i = 0; i < all; ++i) {
        scanned.insert(names[i]->d_name);
        std::free(names[i]);
    }
    std::free(names);
    EXPECT_TRUE(scanned.count("video2") && scanned.count("null"));

    Describe("none");
    List("/sys/class/video4linux", &ok);
    EXPECT_TRUE(ok) << "the class folder stays, empty, as with the driver loaded and no camera";
    EXPECT_TRUE(List("/sys/class/video4linux").empty());
}

}  // namespace
