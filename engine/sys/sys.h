#pragma once

// The seam between the engine and the system. Every call the engine makes to the kernel goes
// through SystemCalls, which returns the value or the errno taken at once (SysResult) and lets a
// test fail, end or record any one call. Beside it: the descriptor that closes itself, the small
// files read and written as anything found on a drive is (bounded, never through a link, never
// waiting on a pipe), the one hash a copy is checked with and the whole-file digest built on it,
// the kernel's mount tables, parsed with libmount without touching any drive, and the one
// thread that is waited for within a limit and catches what escapes it (ThreadAnswer).

#include "engine/sys/content_hash.h"
#include "engine/sys/file_digest.h"
#include "engine/sys/file_handle.h"
#include "engine/sys/mount_table.h"
#include "engine/sys/small_file.h"
#include "engine/sys/sys_result.h"
#include "engine/sys/system_calls.h"
#include "engine/sys/thread_answer.h"
