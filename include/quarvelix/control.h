/* Quarvelix control: changes the fault policy of a program preloaded with libquarvelix.so,
 * from inside that program or from another process of the same user, in the option
 * syntax of the quarvelix command ("--latency 100ms --loss 1% --target port=5432").
 * Library: libquarvelix-control.so (not the preloaded object).
 *
 * Conventions:
 *  1. Every function but quarvelix_control_close and quarvelix_control_error returns a
 *     status, QUARVELIX_CONTROL_OK (0) or one of the failures below. After a failure,
 *     quarvelix_control_error gives the message; nothing is ever printed.
 *  2. A policy goes to one of four scopes: the calling thread's thread slot, the thread
 *     slot of a given kernel thread id (gettid), the calling process's own policy, or the
 *     run's default (every process started under one `quarvelix run` shares that
 *     region). A call follows its descriptor owner's slot, else its thread's, else its
 *     process's, else the run's default. Thread slots are hashed from thread ids, so two
 *     threads may share one, rarely.
 *  3. Only the settings given change, as with `quarvelix set`: a thread slot or a process
 *     without a record of its own starts from what it follows (the process's policy, else
 *     the default). Targets given replace the old ones.
 *  4. A handle only reads its own state after opening: several threads may use one at
 *     once. Close it once, when no other call uses it.
 *  5. Text is UTF-8 and zero-terminated; output text is copied into the caller's buffer.
 *  6. No exception or unwinding leaves these functions.
 */
#ifndef QUARVELIX_CONTROL_H_
#define QUARVELIX_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include "quarvelix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses --------------------------------------------------------------------- */
#define QUARVELIX_CONTROL_OK 0
/* The options were refused: unknown option, value out of range, too many targets. The
 * message is the one quarvelix set gives. */
#define QUARVELIX_CONTROL_USAGE 1
/* The region cannot be opened: none of that name, not the caller's own, or too small. */
#define QUARVELIX_CONTROL_NO_REGION 2
/* The policy to change cannot be read: it keeps changing (another writer is busy). */
#define QUARVELIX_CONTROL_BUSY 3
/* A thread slot's pages cannot be backed: the shared-memory file system is full. */
#define QUARVELIX_CONTROL_NO_SPACE 4
/* A null pointer, an unknown scope, an output buffer too small, or a saved policy that
 * quarvelix_control_save did not give (its record one the library would not use). */
#define QUARVELIX_CONTROL_INVALID 5
/* Out of memory or another internal failure. */
#define QUARVELIX_CONTROL_INTERNAL 6
/* QUARVELIX_SCOPE_THREAD names a thread id that no live thread has (the thread ended). */
#define QUARVELIX_CONTROL_NO_THREAD 7

/* ---- Scopes ----------------------------------------------------------------------- */
#define QUARVELIX_SCOPE_CALLING_THREAD 0u /* the calling thread's slot; tid is ignored */
#define QUARVELIX_SCOPE_THREAD 1u         /* the slot of kernel thread id tid */
/* The run's default, which every process of the run follows where nothing nearer
 * applies; tid is ignored. (Value 2 was named QUARVELIX_SCOPE_PROCESS before processes
 * had policies of their own, and keeps its meaning.) */
#define QUARVELIX_SCOPE_RUN 2u
/* The calling process's own policy: its threads follow it where their slots hold none,
 * before the run's default; other processes of the run are untouched. Its entry is
 * claimed at the first write (the entry of a process that has ended is taken again).
 * Needs a region made by a quarvelix that has process entries (QUARVELIX_CONTROL_INVALID
 * otherwise); QUARVELIX_CONTROL_NO_SPACE when every entry is held. tid is ignored. */
#define QUARVELIX_SCOPE_PROCESS 3u

/* ---- A saved policy ---------------------------------------------------------------
 * A scope's record and rule set as they were, to be put back exactly (quarvelix_control_
 * save and _restore). present 0: the scope had no valid record (a thread slot then
 * follows the default); restoring it leaves the scope without one again. */
typedef struct QuarvelixControlSaved {
  uint32_t present;                                    /*    0: 1 or 0 */
  uint32_t reserved;                                   /*    4: 0 */
  QuarvelixConfig record;                              /*    8 */
  QuarvelixTargetRule rules[QUARVELIX_RULES_PER_SLOT]; /*  888 */
} QuarvelixControlSaved;

#define QUARVELIX_CONTROL_SAVED_SIZE 2104u
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixControlSaved) == QUARVELIX_CONTROL_SAVED_SIZE,
                        "QuarvelixControlSaved size");
QUARVELIX_ASSERT_OFFSET(QuarvelixControlSaved, present, 0);
QUARVELIX_ASSERT_OFFSET(QuarvelixControlSaved, reserved, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixControlSaved, record, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixControlSaved, rules, 888);

typedef struct QuarvelixControl QuarvelixControl;

/* Opens the region called `name` ("/quarvelix-run.123"); NULL or "" means the one the
 * preloaded library uses: QUARVELIX_CONFIG_SHM, else "/quarvelix_<pid>_config". On
 * success *out is a handle to close with quarvelix_control_close. */
int quarvelix_control_open(const char* name, QuarvelixControl** out);

/* Unmaps the region and frees the handle. NULL is ignored. */
void quarvelix_control_close(QuarvelixControl* control);

/* Applies `options` (the fault options, --target, --all-descriptors and --policy of
 * quarvelix set, split as a shell splits words) to `scope`. Every value is checked
 * before anything is written, and the change is one pass of the writer protocol: a
 * read-modify-write that is made again on the new record when another controller (a
 * thread, or another process of the run) wrote the scope in between, so concurrent
 * changes of different settings all hold. A thread id is refused when no live thread has
 * it (QUARVELIX_CONTROL_NO_THREAD). */
int quarvelix_control_apply(QuarvelixControl* control, uint32_t scope, uint32_t tid,
                            const char* options);

/* The same with the options already split into `count` words. */
int quarvelix_control_apply_words(QuarvelixControl* control, uint32_t scope, uint32_t tid,
                                  const char* const* words, size_t count);

/* Removes the scope's policy: a thread slot follows the default again; the default
 * becomes a policy without faults. */
int quarvelix_control_clear(QuarvelixControl* control, uint32_t scope, uint32_t tid);

/* Writes what quarvelix show prints for the scope's policy ("faults:" with one option a
 * line, then "targets:"), zero-terminated, into text[0..size). *length (when not NULL)
 * gets the text's length without the terminator, also when the buffer is too small
 * (QUARVELIX_CONTROL_INVALID). A thread slot without a record shows the default. */
int quarvelix_control_show(QuarvelixControl* control, uint32_t scope, uint32_t tid, char* text,
                           size_t size, size_t* length);

/* Copies the scope's record and rule set into *out. */
int quarvelix_control_save(QuarvelixControl* control, uint32_t scope, uint32_t tid,
                           QuarvelixControlSaved* out);

/* Puts back what quarvelix_control_save gave, in one pass of the writer protocol. Anything
 * else is refused (QUARVELIX_CONTROL_INVALID) and nothing is written. */
int quarvelix_control_restore(QuarvelixControl* control, uint32_t scope, uint32_t tid,
                              const QuarvelixControlSaved* saved);

/* The message of the last failure of a call of this library on the calling thread, or ""
 * after a success. Owned by the library; valid until the thread's next call. */
const char* quarvelix_control_error(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARVELIX_CONTROL_H_ */
