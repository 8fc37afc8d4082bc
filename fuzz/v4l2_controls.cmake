# The V4L2 control listing over a fuzz-driven driver, and the camera-controls page built from it.
vemora_add_fuzzer(fuzz_v4l2_controls v4l2_controls_fuzzer.cpp)
target_link_libraries(fuzz_v4l2_controls PRIVATE vemora_platform PkgConfig::GST)
