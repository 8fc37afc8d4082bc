// For tests: a description file of the virtual cameras, rewritten whole at each change, which a started device
// monitor follows (cameras plugged in and out). Header-only, no GStreamer.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vcam {

class DescriptionFile {
public:
    // A file of its own in a fresh folder under the temporary folder, holding `text`.
    explicit DescriptionFile(const std::string& text) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vemora-vcam-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
        path_ = folder_ / "cameras.txt";
        Write(text);
    }
    ~DescriptionFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    DescriptionFile(const DescriptionFile&) = delete;
    DescriptionFile& operator=(const DescriptionFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    bool ok() const { return !folder_.empty(); }

    // Replaces the file's text at once (a new file renamed into place), so no reader sees half of it.
    bool Write(const std::string& text) {
        const std::filesystem::path next = folder_ / "cameras.txt.new";
        {
            std::ofstream out(next, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) return false;
        }
        std::error_code error;
        std::filesystem::rename(next, path_, error);
        return !error;
    }

private:
    std::filesystem::path folder_, path_;
};

// Points the virtual camera at the file for the length of a scope (VEMORA_VCAM_DEVICES emptied, so that
// VEMORA_VCAM_CONFIG is read).
class ScopedDescriptionFile : public DescriptionFile {
public:
    explicit ScopedDescriptionFile(const std::string& text) : DescriptionFile(text) {
        Keep("VEMORA_VCAM_DEVICES", devices_);
        Keep("VEMORA_VCAM_CONFIG", config_);
        setenv("VEMORA_VCAM_DEVICES", "", 1);
        setenv("VEMORA_VCAM_CONFIG", Path().c_str(), 1);
    }
    ~ScopedDescriptionFile() {
        Restore("VEMORA_VCAM_DEVICES", devices_);
        Restore("VEMORA_VCAM_CONFIG", config_);
    }

private:
    static void Keep(const char* name, std::optional<std::string>& slot) {
        if (const char* v = getenv(name)) slot = v;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> devices_, config_;
};

}  // namespace vcam
