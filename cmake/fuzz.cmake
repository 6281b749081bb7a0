# Flags of the fuzz build: every object, the core's included, carries
# coverage and both sanitizers; undefined behaviour stops the run like a
# crash. Only the fuzz targets link libFuzzer's main (fuzz/CMakeLists.txt).
# FUZZ_EXTRA_OPTIONS come last, so that they can switch a check off again
# (for instance -fno-sanitize=pointer-overflow while a known report is open).
set(FUZZ_EXTRA_OPTIONS "" CACHE STRING "Compile options added after the sanitizer options")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer ${FUZZ_EXTRA_OPTIONS})
add_link_options(-fsanitize=address,undefined)
