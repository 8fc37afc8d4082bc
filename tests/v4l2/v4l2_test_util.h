// Helpers of the user-space V4L2 camera tests: a described device for the length of a test, and its log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fake_v4l2.h"
#include "vcam_description_file.h"

namespace v4l2test {

// Points this process's user-space V4L2 camera at the description file `file` (its cameras followed as the file
// changes) and its log at "device.log" beside it; the log's path.
inline std::string UseDescriptionFile(const vcam::DescriptionFile& file) {
    std::string log = (file.Path().parent_path() / "device.log").string();
    setenv(fakev4l2::kDevicesVariable, "", 1);
    setenv(fakev4l2::kConfigVariable, file.Path().c_str(), 1);
    setenv(fakev4l2::kLogVariable, log.c_str(), 1);
    return log;
}

// Describes the cameras through a description file (so that a test can plug them in and out by rewriting it)
// and gives the device a log of its own; applied at once.
class FakeV4l2Test : public ::testing::Test {
protected:
    void Describe(const std::string& text) {
        if (!file_) {
            file_ = std::make_unique<vcam::DescriptionFile>(text);
            ASSERT_TRUE(file_->ok());
            log_ = UseDescriptionFile(*file_);
        } else {
            ASSERT_TRUE(file_->Write(text));
        }
        ASSERT_GE(fakev4l2::SyncDescription(), 0) << "the user-space V4L2 camera is not preloaded";
    }
    // Rewrites the description file only: the device's own watch must notice (as it does in another process).
    void Rewrite(const std::string& text) { ASSERT_TRUE(file_->Write(text)); }

    const std::string& LogPath() const { return log_; }
    std::vector<fakev4l2::LogLine> Log(const std::string& node, const std::string& verb) const {
        return fakev4l2::LogLines(log_, node, verb);
    }

    void SetUp() override {
        // The suite always runs with the library preloaded (tests/v4l2/CMakeLists.txt): without it, fail.
        ASSERT_TRUE(fakev4l2::Preloaded()) << "the user-space V4L2 camera is not preloaded (LD_PRELOAD)";
    }

private:
    std::unique_ptr<vcam::DescriptionFile> file_;
    std::string log_;
};

}  // namespace v4l2test
