#pragma once
// The few libdispatch calls the macOS backends use, declared from Apple's
// public documentation for systems that have no libdispatch. A Mac uses its
// own <dispatch/dispatch.h>; here dispatch.cpp implements these on a thread
// per queue.

// Valid C, as the system's header is: C's headers, typedefs and macros.
#include <stddef.h>  // NOLINT(modernize-deprecated-headers)
#include <stdint.h>  // NOLINT(modernize-deprecated-headers)

// Apple's names, spelt as Apple spells them.
// NOLINTBEGIN(readability-identifier-naming)
#ifdef __cplusplus
extern "C" {
#endif

// NOLINTBEGIN(modernize-use-using)
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void* context);
// NOLINTEND(modernize-use-using)

// A serial queue: work runs one item at a time, in the order given.
#define DISPATCH_QUEUE_SERIAL NULL
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#ifndef NSEC_PER_MSEC
#define NSEC_PER_MSEC 1000000ull  // NOLINT(cppcoreguidelines-macro-usage): a system header may define it too
#endif

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs `work` on `queue` and returns once it has run. Called from `queue`
// itself it never returns: the queue waits for itself.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
// A value kept on `queue` under `key` (compared as a pointer only), and the
// value of the queue the caller runs on: NULL off every queue.
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor);
void* dispatch_get_specific(const void* key);
void dispatch_retain(dispatch_queue_t object);
// Work already given still runs; the queue goes once it is done.
void dispatch_release(dispatch_queue_t object);

#ifdef __cplusplus
}
#endif
// NOLINTEND(readability-identifier-naming)
