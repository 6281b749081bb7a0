# Flags of the shipped executable: no C runtime, so nothing may need one.
# No exceptions, RTTI or unwind tables (nothing to unwind with), no stack
# protector (its guard lives in the runtime), no thread-safe statics (they
# call into the runtime), and no -fdata-sections, which makes mingw GCC store
# zeroed statics in the file instead of .bss.
add_compile_options(
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-stack-protector -fno-threadsafe-statics
  -ffunction-sections -fno-ident -fno-use-cxa-atexit)
