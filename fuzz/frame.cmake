# The frame path: camera buffers unlike their caps mapped, rendered as previews and converted to 24 bits.
vemora_add_fuzzer(fuzz_frame frame_fuzzer.cpp)
target_link_libraries(fuzz_frame PRIVATE vemora_platform PkgConfig::GST)
