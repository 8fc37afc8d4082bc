# The virtual camera's description parser on arbitrary text.
vemora_add_fuzzer(fuzz_vcam_description vcam_description_fuzzer.cpp)
target_include_directories(fuzz_vcam_description PRIVATE ${PROJECT_SOURCE_DIR}/tools/virtual-camera/src)
target_link_libraries(fuzz_vcam_description PRIVATE vemora_vcam_static)
