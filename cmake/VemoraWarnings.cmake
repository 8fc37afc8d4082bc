# Project-wide warning flags: every target of ours compiles with these and stays clean.
add_compile_options(-Wall -Wextra -Wshadow "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>")
