// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatched one (a known false
// positive). Included by the files that define coroutines; it holds for the rest of the file.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
