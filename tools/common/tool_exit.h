// Exit statuses of the host tools, the same for both: the tools' scripts and
// CI tell a wrong command line from a release that failed by these alone.
#pragma once

constexpr int EXIT_DONE = 0;
// The input was refused, a check or the verification failed, a file could
// not be read or written, or anything else stopped the work.
constexpr int EXIT_REFUSED = 1;
// The command line is wrong; the message is followed by "Try '<tool>
// --help'.".
constexpr int EXIT_USAGE = 2;
