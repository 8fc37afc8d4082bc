// A second process on the user-space V4L2 camera for the numbering tests: it reads one command a line on stdin
// and answers one line on stdout (`nodes`: its view of /dev/video0..7; `open N`, `close N`: holds node N; `sync`:
// applies the description now). Started preloaded, with the test's environment (description file, lock folder).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "fake_v4l2.h"
#include "node_layout.h"

int main() {
    std::map<int, int> held;  // node number -> the fd open on it
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb;
        int n = -1;
        words >> verb >> n;
        std::string answer = "unknown";
        if (verb == "nodes") {
            answer = v4l2test::Join(v4l2test::Nodes());
        } else if (verb == "sync") {
            answer = "ok " + std::to_string(fakev4l2::SyncDescription());
        } else if (verb == "open" && n >= 0) {
            const int fd = ::open(("/dev/video" + std::to_string(n)).c_str(), O_RDWR);
            answer = fd >= 0 ? "ok" : "error " + std::to_string(errno);
            if (fd >= 0) held[n] = fd;
        } else if (verb == "close" && held.count(n)) {
            ::close(held[n]);
            held.erase(n);
            answer = "ok";
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
