// Exit statuses of the host tools.
#pragma once

constexpr int EXIT_DONE = 0;
// The input was refused, a check or the verification failed; or, for
// quillmarsh-release, anything else that stopped the release.
constexpr int EXIT_REFUSED = 1;
// A usage error; for quillmarsh-pack also an input or output that could not
// be read or written.
constexpr int EXIT_USAGE = 2;
