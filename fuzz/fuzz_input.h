// Reads a fuzz input front to back as little-endian fields; past its end every field reads as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <class T>
    T Take() {
        T value{};
        Bytes(&value, sizeof value);
        return value;
    }
    // Copies the next `n` bytes into `out`, zero-filled beyond the input's end.
    void Bytes(void* out, size_t n) {
        const size_t have = n < size_ - at_ ? n : size_ - at_;
        if (have) std::memcpy(out, data_ + at_, have);
        if (have < n) std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
        at_ += have;
    }
    size_t Left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
