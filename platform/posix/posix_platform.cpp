// POSIX backend of the platform contract; filled in with platform.h.
