# The window's still-frame grab over a fuzz-driven sample grabber.
vemora_add_fuzzer(fuzz_grab grab_fuzzer.cpp)
target_link_libraries(fuzz_grab PRIVATE vemora_app_lib)
