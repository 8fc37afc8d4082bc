// Frames unlike their caps: buffers of a picture's real size with their own video meta, padded JPEGs, damage and
// random bytes.
#include "lies.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace vcam {

// Builds raw frames and spoils frames on their way out. RawFrame lays a picture out by its real
// size in a fresh buffer, or returns null when that cannot be allocated or mapped. Apply takes
// over the reference it is given and returns the one to send: it pads a JPEG through Pad, then
// draws whether Fill overwrites the frame or a single run is damaged. The draws share one seeded
// generator, so their order is part of what a seed reproduces.
GstBuffer* FrameLiar::RawFrame(const RawPicture& picture, const GstVideoInfo& real, uint32_t counter) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&real), nullptr);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (buffer) gst_buffer_unref(buffer);
        return nullptr;
    }
    uint8_t* planes[2] = {map.data + GST_VIDEO_INFO_PLANE_OFFSET(&real, 0), nullptr};
    int strides[2] = {GST_VIDEO_INFO_PLANE_STRIDE(&real, 0), 0};
    if (GST_VIDEO_INFO_N_PLANES(&real) > 1) {
        planes[1] = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&real, 1);
        strides[1] = GST_VIDEO_INFO_PLANE_STRIDE(&real, 1);
    }
    picture.Write(planes, strides, counter);
    gst_buffer_unmap(buffer, &map);
    gsize offsets[GST_VIDEO_MAX_PLANES];
    gint planeStrides[GST_VIDEO_MAX_PLANES];
    std::copy(std::begin(real.offset), std::end(real.offset), offsets);
    std::copy(std::begin(real.stride), std::end(real.stride), planeStrides);
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&real),
                                   GST_VIDEO_INFO_WIDTH(&real), GST_VIDEO_INFO_HEIGHT(&real),
                                   GST_VIDEO_INFO_N_PLANES(&real), offsets, planeStrides);
    return buffer;
}

void FrameLiar::Fill(uint8_t* data, size_t n) {
    // Each draw yields eight bytes and the last copy is cut to fit: n = 20 takes three draws and
    // writes 8, 8 and 4 bytes.
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng_();
        std::memcpy(data + i, &v, std::min<size_t>(8, n - i));
    }
}

namespace {

// Where the segment-level marker 0xFF `marker` starts in a JPEG, walking its headers; 0 when there is none.
size_t HeaderMarker(const std::vector<uint8_t>& j, uint8_t marker) {
    // Starts behind the two-byte start marker, so 0 is free to mean "none". A segment's big-endian
    // length counts its own two bytes but not the marker: length bytes 00 10 move on by 2 + 16 =
    // 18.
    size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        if (j[at + 1] == marker) return at;
        at += 2 + (static_cast<size_t>(j[at + 2]) << 8 | j[at + 3]);
    }
    return 0;
}

}  // namespace

GstBuffer* FrameLiar::Pad(GstBuffer* buffer) const {
    GstMapInfo in;
    if (!gst_buffer_map(buffer, &in, GST_MAP_READ)) return buffer;
    std::vector<uint8_t> bytes(in.data, in.data + in.size);
    gst_buffer_unmap(buffer, &in);
    const size_t n = static_cast<size_t>(lies_.jpegPadding);
    const size_t scan = HeaderMarker(bytes, 0xDA);
    // The end marker must be the very last two bytes; a JPEG with anything behind it is returned
    // unpadded.
    const bool ends = bytes.size() >= 4 && bytes[bytes.size() - 2] == 0xFF && bytes[bytes.size() - 1] == 0xD9;
    if (!scan || !ends) return buffer;
    // The end first, so that the scan marker's place stays right.
    bytes.insert(bytes.end() - 2, n, uint8_t{0});
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(scan), n, uint8_t{0});
    GstBuffer* out = gst_buffer_new_memdup(bytes.data(), bytes.size());
    // Carries over flags, timestamps and metas but no memory, so the new bytes stay the buffer's
    // only content.
    gst_buffer_copy_into(out, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    gst_buffer_unref(buffer);
    return out;
}

GstBuffer* FrameLiar::Apply(GstBuffer* buffer, bool compressed) {
    if (compressed && lies_.jpegPadding > 0) buffer = Pad(buffer);
    const bool garbage = Draw(lies_.garbage);
    // Damage is drawn only when garbage was not, so a frame gets at most one of them: with garbage
    // 0.1 and damage 0.5, about 45% of frames are damaged.
    const bool damage = !garbage && Draw(lies_.damage);
    if (!garbage && !damage) return buffer;
    const gsize size = gst_buffer_get_size(buffer);
    if (size < 16) return buffer;
    // Past the first fifth (a JPEG's headers) and short of the end, so the frame's start stays intact.
    const size_t run = 1 + Below(256);
    // For size 1000 and run 100 this is 200 + Below(800 - 102), so 200 to 897, and the run ends by
    // 997, ahead of a JPEG's two-byte end marker. When the run does not fit, Below(0) gives 0 and
    // the later std::min calls cut the run at the frame's end.
    const size_t at = size / 5 + Below(size - size / 5 - std::min<size_t>(size - size / 5, run + 2));
    if (compressed) {
        // Shared encoded memory: a new buffer of the bytes that "arrived".
        GstMapInfo in;
        if (!gst_buffer_map(buffer, &in, GST_MAP_READ)) return buffer;
        std::vector<uint8_t> bytes(in.data, in.data + in.size);
        gst_buffer_unmap(buffer, &in);
        if (garbage)
            Fill(bytes.data(), bytes.size());
        else
            bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at),
                        bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + run)));
        GstBuffer* out = gst_buffer_new_memdup(bytes.data(), bytes.size());
        gst_buffer_copy_into(out, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        gst_buffer_unref(buffer);
        return out;
    }
    GstMapInfo map;
    // Mapping for writing fails on a buffer that others also hold; the frame then goes out
    // unchanged.
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return buffer;
    if (garbage)
        Fill(map.data, map.size);
    else
        Fill(map.data + at, std::min(run, map.size - at));
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

}  // namespace vcam
