/* Quarvelix: network fault injection for Linux processes.
 *
 * The public C interface of the preloaded library, and the byte layouts it shares
 * with a controlling process through POSIX shared memory.
 *
 * Conventions:
 *  1. Every record here is little-endian and byte-exact on i386 and x86_64: no
 *     implicit padding, 64-bit fields where the layout puts them (some at offsets
 *     that are only multiples of 4). Each size and offset is checked at compile time.
 *  2. Booleans returned by the functions are one byte: 0 false, 1 true.
 *  3. Units: probabilities in parts per million (0 never, 1,000,000 always), delays
 *     in nanoseconds, timeouts in milliseconds, bandwidth in bits per second.
 *  4. Text fields are 32 bytes of UTF-8 padded with NUL; a text that fills all 32
 *     bytes has no terminator, and a NUL first byte means "no text".
 *  5. A pointer returned by the library stays owned by the library; see each function
 *     for how long it stays valid. Records passed in are owned by the caller.
 *  6. The library never prints and never lets an exception cross these functions.
 */
#ifndef QUARVELIX_QUARVELIX_H_
#define QUARVELIX_QUARVELIX_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define QUARVELIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QUARVELIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define QUARVELIX_ASSERT_OFFSET(type, field, off) \
  QUARVELIX_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

/* ---- Shared region layout ---------------------------------------------------- */

/* The region a process attaches when QUARVELIX_CONFIG_SHM names none: this format with the
 * process id as a long, e.g. snprintf(name, size, QUARVELIX_DEFAULT_REGION_NAME_FORMAT,
 * (long)getpid()). */
#define QUARVELIX_DEFAULT_REGION_NAME_FORMAT "/quarvelix_%ld_config"

#define QUARVELIX_CONFIG_MAGIC 0x0B7E3A51u
#define QUARVELIX_CONFIG_SIZE 880u
#define QUARVELIX_TARGET_RULE_SIZE 152u
#define QUARVELIX_TEXT_FIELD_SIZE 32u
#define QUARVELIX_ADDRESS_SIZE 16u      /* an IPv6 address, or IPv4 then 12 zero bytes */
#define QUARVELIX_INSERT_MAX_BYTES 64u  /* the bytes a payload insert carries */
#define QUARVELIX_REPLACE_MAX_BYTES 32u /* a payload replace's FIND, and its WITH */

#define QUARVELIX_MAX_DESCRIPTORS 131072u /* descriptor numbers 0..131,071 */
#define QUARVELIX_THREAD_SLOTS 65536u     /* thread slots 0..65,535 */
#define QUARVELIX_RULES_PER_SLOT 8u

/* Area 1: one record per descriptor number (only ever cleared by the library). */
#define QUARVELIX_DESCRIPTOR_RECORDS_OFFSET 0u
/* Area 2: one record per thread slot. */
#define QUARVELIX_THREAD_RECORDS_OFFSET 115343360u
/* Area 3: global area; bytes 4..36 hold the policy name. */
#define QUARVELIX_GLOBAL_AREA_OFFSET 173015040u
#define QUARVELIX_GLOBAL_AREA_SIZE 57344u
#define QUARVELIX_POLICY_NAME_OFFSET 173015044u
/* Area 4: one rule set of eight rules per thread slot. */
#define QUARVELIX_RULE_AREA_OFFSET 173072384u
#define QUARVELIX_RULE_SET_SIZE 1216u
/* Area 5: one little-endian 64-bit binding entry per descriptor: 0..65,535 names the
 * owning thread slot, anything larger (the library writes all ones) means unbound. */
#define QUARVELIX_BINDING_TABLE_OFFSET 252764160u
#define QUARVELIX_BINDING_UNBOUND UINT64_MAX
#define QUARVELIX_REGION_SIZE 253812736u

QUARVELIX_STATIC_ASSERT(QUARVELIX_THREAD_RECORDS_OFFSET ==
                            QUARVELIX_DESCRIPTOR_RECORDS_OFFSET +
                                QUARVELIX_MAX_DESCRIPTORS * QUARVELIX_CONFIG_SIZE,
                        "thread records follow descriptor records");
QUARVELIX_STATIC_ASSERT(QUARVELIX_GLOBAL_AREA_OFFSET ==
                            QUARVELIX_THREAD_RECORDS_OFFSET + QUARVELIX_THREAD_SLOTS * QUARVELIX_CONFIG_SIZE,
                        "global area follows thread records");
QUARVELIX_STATIC_ASSERT(QUARVELIX_POLICY_NAME_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 4,
                        "policy name at byte 4 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_RULE_AREA_OFFSET ==
                            QUARVELIX_GLOBAL_AREA_OFFSET + QUARVELIX_GLOBAL_AREA_SIZE,
                        "rule area follows global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_RULE_SET_SIZE == QUARVELIX_RULES_PER_SLOT * QUARVELIX_TARGET_RULE_SIZE,
                        "rule set is eight rules");
QUARVELIX_STATIC_ASSERT(QUARVELIX_BINDING_TABLE_OFFSET ==
                            QUARVELIX_RULE_AREA_OFFSET + QUARVELIX_THREAD_SLOTS * QUARVELIX_RULE_SET_SIZE,
                        "binding table follows rule area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_REGION_SIZE == QUARVELIX_BINDING_TABLE_OFFSET + QUARVELIX_MAX_DESCRIPTORS * 8u,
                        "region ends with the binding table");

/* ---- Global area after the policy name: default policy and sparse layout -------------
 * A controller that leaves these bytes zero gets the library's behaviour without them:
 * no default policy, and every area of the region taken as backed by memory.
 *
 * Default policy: a QuarvelixConfig and a rule set of eight QuarvelixTargetRules that
 * apply to every thread whose thread slot yields no valid record (the descriptor owner's
 * slot is tried first, then the calling thread's, then the default), name lookups
 * included. The record carries its own magic and sequence counter and is changed only
 * under the writer protocol; its rule set changes only inside that protocol, as a
 * slot's does. An in-band setpriority command on a slot without a valid record first
 * copies the default record and rule set into the slot.
 *
 * Sparse layout: an object in /dev/shm takes memory only for the pages that are touched,
 * and a page first touched (read or written) once the file system is full raises SIGBUS
 * in the process that touched it. A controller that backs only part of the region (with
 * fallocate) says so with QUARVELIX_LAYOUT_SPARSE; the library then touches only:
 *   - the global area and the binding table, which the controller keeps backed;
 *   - the descriptor records of descriptors below the backed count (higher ones are
 *     never cleared);
 *   - the record and rule set of a thread slot whose bit in the slot map is set.
 * A controller sets a slot's bit once the slot's pages are backed and its record is
 * written. An in-band command on a slot whose bit is clear makes the slot's pages
 * backed first (failing with ENOSPC when it cannot) and sets the bit after its write. */
#define QUARVELIX_LAYOUT_OFFSET 173015104u /* global area + 64: 32-bit layout word */
#define QUARVELIX_LAYOUT_SPARSE 0x0B7E5BA2u
/* global area + 68: 32-bit count; with the sparse layout, the descriptor records
 * 0..count-1 are backed */
#define QUARVELIX_BACKED_DESCRIPTOR_RECORDS_OFFSET 173015108u
#define QUARVELIX_DEFAULT_RECORD_OFFSET 173015168u   /* global area + 128: QuarvelixConfig */
#define QUARVELIX_DEFAULT_RULE_SET_OFFSET 173016064u /* global area + 1024: eight rules */
/* global area + 4096: one bit per thread slot, slot s at bit s % 8 of byte s / 8
 * (equally, bit s % 32 of the little-endian 32-bit word s / 32) */
#define QUARVELIX_SLOT_MAP_OFFSET 173019136u
#define QUARVELIX_SLOT_MAP_SIZE 8192u

QUARVELIX_STATIC_ASSERT(QUARVELIX_LAYOUT_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 64,
                        "layout word at byte 64 of the global area, after the policy name");
QUARVELIX_STATIC_ASSERT(QUARVELIX_POLICY_NAME_OFFSET + QUARVELIX_TEXT_FIELD_SIZE <= QUARVELIX_LAYOUT_OFFSET,
                        "policy name ends before the layout word");
QUARVELIX_STATIC_ASSERT(QUARVELIX_BACKED_DESCRIPTOR_RECORDS_OFFSET == QUARVELIX_LAYOUT_OFFSET + 4,
                        "backed descriptor count follows the layout word");
QUARVELIX_STATIC_ASSERT(QUARVELIX_DEFAULT_RECORD_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 128,
                        "default record at byte 128 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_DEFAULT_RULE_SET_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 1024,
                        "default rule set at byte 1024 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_DEFAULT_RECORD_OFFSET + QUARVELIX_CONFIG_SIZE <=
                            QUARVELIX_DEFAULT_RULE_SET_OFFSET,
                        "default record ends before the default rule set");
QUARVELIX_STATIC_ASSERT(QUARVELIX_SLOT_MAP_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 4096,
                        "slot map at byte 4096 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_DEFAULT_RULE_SET_OFFSET + QUARVELIX_RULE_SET_SIZE <= QUARVELIX_SLOT_MAP_OFFSET,
                        "default rule set ends before the slot map");
QUARVELIX_STATIC_ASSERT(QUARVELIX_SLOT_MAP_SIZE * 8u == QUARVELIX_THREAD_SLOTS, "one bit per thread slot");
QUARVELIX_STATIC_ASSERT(QUARVELIX_SLOT_MAP_OFFSET + QUARVELIX_SLOT_MAP_SIZE <=
                            QUARVELIX_GLOBAL_AREA_OFFSET + QUARVELIX_GLOBAL_AREA_SIZE,
                        "slot map ends inside the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_DEFAULT_RECORD_OFFSET % 8u == 0 && QUARVELIX_DEFAULT_RULE_SET_OFFSET % 8u == 0 &&
                            QUARVELIX_SLOT_MAP_OFFSET % 8u == 0,
                        "records, rules and the slot map keep the alignment of the other areas");

/* ---- Extension area ------------------------------------------------------------------
 * Room after the region's end for per-policy fields that the records above have no bytes
 * for. A controller that does not know it leaves the words below zero and makes the
 * object QUARVELIX_REGION_SIZE bytes: the library then behaves as without it. The area is
 * used only when the magic is at QUARVELIX_EXTENSION_AREA_WORD_OFFSET, the version is at
 * least 1 and the object is at least QUARVELIX_EXTENDED_REGION_SIZE bytes; anything in it
 * that is out of bounds means "off".
 *
 * 1. Extension records: one QuarvelixExtensionRecord per thread slot and one for the
 *    default (index QUARVELIX_DEFAULT_EXTENSION_INDEX). A record reads its extension
 *    record only when its extension_flags carry QUARVELIX_EXTENSION_RECORD (under
 *    QUARVELIX_EXTENSION_MAGIC); the extension record is written inside the owning
 *    record's writer protocol, after its record and rules, and read as the rules are.
 *    In a sparse region a record that carries the bit has its extension record backed:
 *    the writer backs it before it sets the bit.
 * 2. Process directory and process entries: a process may have an entry of its own,
 *    claimed by a controller (or by the library for its descriptor count) with a
 *    compare-and-swap of the directory pid word from 0, then backed, its start time
 *    written and its state set to QUARVELIX_PROCESS_READY. The start time (clock ticks
 *    since boot, field 22 of /proc/<pid>/stat) tells a reused process id apart. Every
 *    claim and release adds one to the directory's generation. The entry's record (with
 *    its own magic and sequence, rules and extension record as a slot's) is the process's
 *    policy: resolution tries the descriptor owner's slot, the calling thread's slot,
 *    then this process's entry, then the default. An entry whose process is gone may be
 *    taken by the next claimer. The directory is backed by the controller that announces
 *    the area; an entry's pages only once its state is ready.
 * 3. Binding owner: the process whose descriptors the shared binding table holds (the
 *    program `quarvelix run` started). Every other process of the run, when it is set,
 *    keeps its bindings to itself; 0 means every process shares the table. */
#define QUARVELIX_EXTENSION_AREA_WORD_OFFSET 173015112u /* global area + 72: 32-bit magic */
#define QUARVELIX_EXTENSION_AREA_MAGIC 0x0B7EA4EAu
#define QUARVELIX_EXTENSION_AREA_VERSION_OFFSET 173015116u /* global area + 76: 32-bit version */
#define QUARVELIX_EXTENSION_AREA_VERSION 1u
#define QUARVELIX_BINDING_OWNER_OFFSET 173015120u /* global area + 80: 32-bit process id */

/* extension_flags bit 1: the record's extension record is set */
#define QUARVELIX_EXTENSION_RECORD 0x2u
#define QUARVELIX_EXTENSION_AREA_OFFSET 253812736u /* = QUARVELIX_REGION_SIZE */
#define QUARVELIX_EXTENSION_RECORD_SIZE 1024u
#define QUARVELIX_EXTENSION_RECORDS 65537u /* thread slots, then the default */
#define QUARVELIX_DEFAULT_EXTENSION_INDEX 65536u
#define QUARVELIX_EXTENSION_RULE_SIZE 64u
/* Page-aligned, after the extension records */
#define QUARVELIX_PROCESS_DIRECTORY_OFFSET 320925696u
#define QUARVELIX_PROCESS_DIRECTORY_SIZE 8192u
#define QUARVELIX_PROCESS_ENTRIES 256u
#define QUARVELIX_PROCESS_ENTRIES_OFFSET 320933888u
#define QUARVELIX_PROCESS_ENTRY_SIZE 8192u
#define QUARVELIX_EXTENDED_REGION_SIZE 323031040u
/* Inside a process entry: the descriptors the process has bound (kept by the library),
 * its record, rule set and extension record. */
#define QUARVELIX_PROCESS_BOUND_DESCRIPTORS 0u
#define QUARVELIX_PROCESS_RECORD 128u
#define QUARVELIX_PROCESS_RULE_SET 1024u
#define QUARVELIX_PROCESS_EXTENSION 3072u
/* A directory slot's state */
#define QUARVELIX_PROCESS_FREE 0u
#define QUARVELIX_PROCESS_READY 1u

QUARVELIX_STATIC_ASSERT(QUARVELIX_EXTENSION_AREA_WORD_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 72,
                        "extension area word at byte 72 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_EXTENSION_AREA_VERSION_OFFSET ==
                            QUARVELIX_GLOBAL_AREA_OFFSET + 76,
                        "extension area version at byte 76 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_BINDING_OWNER_OFFSET == QUARVELIX_GLOBAL_AREA_OFFSET + 80,
                        "binding owner at byte 80 of the global area");
QUARVELIX_STATIC_ASSERT(QUARVELIX_BINDING_OWNER_OFFSET + 4 <= QUARVELIX_DEFAULT_RECORD_OFFSET,
                        "binding owner ends before the default record");
QUARVELIX_STATIC_ASSERT(QUARVELIX_EXTENSION_AREA_OFFSET == QUARVELIX_REGION_SIZE,
                        "extension area starts at the region's end");
QUARVELIX_STATIC_ASSERT(QUARVELIX_EXTENSION_RECORDS == QUARVELIX_THREAD_SLOTS + 1 &&
                            QUARVELIX_DEFAULT_EXTENSION_INDEX == QUARVELIX_THREAD_SLOTS,
                        "one extension record per slot, then the default's");
QUARVELIX_STATIC_ASSERT(QUARVELIX_PROCESS_DIRECTORY_OFFSET ==
                            (QUARVELIX_EXTENSION_AREA_OFFSET +
                             QUARVELIX_EXTENSION_RECORDS * QUARVELIX_EXTENSION_RECORD_SIZE +
                             4095u) /
                                4096u * 4096u,
                        "process directory on the first page after the extension records");
QUARVELIX_STATIC_ASSERT(QUARVELIX_PROCESS_ENTRIES_OFFSET ==
                            QUARVELIX_PROCESS_DIRECTORY_OFFSET + QUARVELIX_PROCESS_DIRECTORY_SIZE,
                        "process entries follow the directory");
QUARVELIX_STATIC_ASSERT(QUARVELIX_EXTENDED_REGION_SIZE ==
                            QUARVELIX_PROCESS_ENTRIES_OFFSET +
                                QUARVELIX_PROCESS_ENTRIES * QUARVELIX_PROCESS_ENTRY_SIZE,
                        "the extended region ends with the process entries");
QUARVELIX_STATIC_ASSERT(QUARVELIX_PROCESS_RECORD + QUARVELIX_CONFIG_SIZE <=
                                QUARVELIX_PROCESS_RULE_SET &&
                            QUARVELIX_PROCESS_RULE_SET + QUARVELIX_RULE_SET_SIZE <=
                                QUARVELIX_PROCESS_EXTENSION &&
                            QUARVELIX_PROCESS_EXTENSION + QUARVELIX_EXTENSION_RECORD_SIZE <=
                                QUARVELIX_PROCESS_ENTRY_SIZE,
                        "a process entry's parts do not overlap");

/* A policy's extension fields (512 bytes). Each field: 0 = off, today's behaviour. Later
 * fields take the reserved words. */
typedef struct QuarvelixExtension {
  /* The thread a thread slot's policy was written for (kernel thread id, and its start
   * time in clock ticks since boot, field 22 of /proc/<pid>/task/<tid>/stat). A thread
   * with another identity that hashes to the slot does not get the policy. 0: any thread. */
  uint64_t thread_id;         /*   0 */
  uint64_t thread_start_time; /*   8 */
  uint64_t reserved[62];      /*  16 */
} QuarvelixExtension;

/* One target rule's extension fields (64 bytes), for the rule of the same index. */
typedef struct QuarvelixRuleExtension {
  uint64_t reserved[8]; /* 0 */
} QuarvelixRuleExtension;

typedef struct QuarvelixExtensionRecord {
  QuarvelixExtension extension;                           /*   0 */
  QuarvelixRuleExtension rules[QUARVELIX_RULES_PER_SLOT]; /* 512 */
} QuarvelixExtensionRecord;

/* A process directory: a generation, then one slot per process entry. */
typedef struct QuarvelixProcessSlot {
  uint32_t pid;        /*  0: 0 = free */
  uint32_t state;      /*  4: QUARVELIX_PROCESS_* */
  uint64_t start_time; /*  8: clock ticks since boot */
} QuarvelixProcessSlot;

typedef struct QuarvelixProcessDirectory {
  uint32_t generation;                                   /*   0: +1 per claim and release */
  uint32_t reserved;                                     /*   4 */
  uint64_t reserved_words[7];                            /*   8 */
  QuarvelixProcessSlot slots[QUARVELIX_PROCESS_ENTRIES]; /*  64 */
} QuarvelixProcessDirectory;

QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixExtension) == 512, "QuarvelixExtension size");
QUARVELIX_ASSERT_OFFSET(QuarvelixExtension, thread_id, 0);
QUARVELIX_ASSERT_OFFSET(QuarvelixExtension, thread_start_time, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixExtension, reserved, 16);
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixRuleExtension) == QUARVELIX_EXTENSION_RULE_SIZE,
                        "QuarvelixRuleExtension size");
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixExtensionRecord) == QUARVELIX_EXTENSION_RECORD_SIZE,
                        "QuarvelixExtensionRecord size");
QUARVELIX_ASSERT_OFFSET(QuarvelixExtensionRecord, rules, 512);
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixProcessSlot) == 16, "QuarvelixProcessSlot size");
QUARVELIX_ASSERT_OFFSET(QuarvelixProcessSlot, state, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixProcessSlot, start_time, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixProcessDirectory, reserved, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixProcessDirectory, reserved_words, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixProcessDirectory, slots, 64);
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixProcessDirectory) <= QUARVELIX_PROCESS_DIRECTORY_SIZE,
                        "QuarvelixProcessDirectory fits its pages");

/* ---- Named values of the numbered configuration and rule fields ------------------ */

/* conn_error_kind, reset_error_kind, session_error_kind */
#define QUARVELIX_CONN_ERROR_NONE 0u        /* conn_error_kind only: no error */
#define QUARVELIX_CONN_ERROR_RESET 1u       /* ECONNRESET */
#define QUARVELIX_CONN_ERROR_REFUSED 2u     /* ECONNREFUSED */
#define QUARVELIX_CONN_ERROR_UNREACHABLE 3u /* ENETUNREACH */

/* session_action: what a call beyond a session budget gets */
#define QUARVELIX_SESSION_ACTION_DROP 1u
#define QUARVELIX_SESSION_ACTION_TIMEOUT 2u
#define QUARVELIX_SESSION_ACTION_ERROR 3u

/* payload_mutation_kind */
#define QUARVELIX_MUTATION_TRUNCATE 1u
#define QUARVELIX_MUTATION_CORRUPT 2u
#define QUARVELIX_MUTATION_INSERT 3u
#define QUARVELIX_MUTATION_REPLACE 4u
#define QUARVELIX_MUTATION_SET_FIRST_BYTE 5u /* first byte becomes 0xFF */
#define QUARVELIX_MUTATION_SWAP 6u

/* payload_direction */
#define QUARVELIX_PAYLOAD_BOTH 0u
#define QUARVELIX_PAYLOAD_UPLINK 1u
#define QUARVELIX_PAYLOAD_DOWNLINK 2u

/* schedule_mode */
#define QUARVELIX_SCHEDULE_NONE 0u
#define QUARVELIX_SCHEDULE_RAMP 1u   /* a: ramp duration */
#define QUARVELIX_SCHEDULE_PERIOD 2u /* a: period, b: on-time at its start */
#define QUARVELIX_SCHEDULE_CYCLE 3u  /* a: on-time, b: off-time */

/* loss_model: what a lost call (a Drop decision) becomes */
#define QUARVELIX_LOSS_MODEL_ERROR 0u   /* the call fails: EIO, ECONNREFUSED on connect */
#define QUARVELIX_LOSS_MODEL_NETWORK 1u /* as a network loses packets: stalls, vanished datagrams */

/* jitter_distribution: how jitter_ns spreads the delay */
#define QUARVELIX_JITTER_UNIFORM 0u      /* latency plus 0..jitter_ns */
#define QUARVELIX_JITTER_NORMAL 1u       /* around latency, standard deviation jitter_ns */
#define QUARVELIX_JITTER_PARETO 2u       /* around latency, heavy upper tail (shape 3) */
#define QUARVELIX_JITTER_PARETO_NORMAL 3u /* a quarter normal, three quarters Pareto */

/* The extensions' switchboard, the record's last 8 bytes (872..880). A record's extension
 * fields count only when extension_magic is QUARVELIX_EXTENSION_MAGIC, and then only those
 * whose bit is set in extension_flags; without the magic every bit reads as clear. So a
 * controller that leaves junk in bytes it takes for reserved loses nothing: its record is
 * read as one without extensions. A controller that knows an extension writes the magic
 * and the extension's bit with its fields. The bits not named here are reserved for later
 * extension areas; the library ignores any bit it does not know. */
#define QUARVELIX_EXTENSION_MAGIC 0x0B7E7A11u
#define QUARVELIX_EXTENSION_TAIL_FIELDS 0x1u /* bit 0: the fields at 816..872 are set */

/* timeout_mode: what a time-out decision (connect, receive, budget) does */
#define QUARVELIX_TIMEOUT_AT_ONCE 0u /* fail with ETIMEDOUT straight away */
#define QUARVELIX_TIMEOUT_WAIT 1u    /* wait the configured time, then fail */

/* target_address_match and a rule's address_match */
#define QUARVELIX_ADDRESS_MATCH_NONE 0u
#define QUARVELIX_ADDRESS_MATCH_EXACT 1u
#define QUARVELIX_ADDRESS_MATCH_PREFIX 2u

/* target_protocol and a rule's protocol */
#define QUARVELIX_PROTOCOL_ANY 0u
#define QUARVELIX_PROTOCOL_STREAM 1u
#define QUARVELIX_PROTOCOL_DATAGRAM 2u

/* target_family and a rule's family */
#define QUARVELIX_FAMILY_NONE 0u
#define QUARVELIX_FAMILY_IPV4 1u
#define QUARVELIX_FAMILY_IPV6 2u

/* ---- Configuration record ------------------------------------------------------
 * One fault policy. A record is used only when `magic` is QUARVELIX_CONFIG_MAGIC and
 * every bounded field before the extensions (offset 816) is within its bound. `sequence` is the change counter of the
 * writer protocol: odd while a writer is busy. Zero switches a feature off. */
#pragma pack(push, 4)
typedef struct QuarvelixConfig {
  uint32_t magic;                         /*   0 */
  uint64_t header_reserved;               /*   4 */
  uint64_t latency_ns;                    /*  12 */
  uint64_t jitter_ns;                     /*  20 */
  uint64_t loss_ppm;                      /*  28 */
  uint64_t burst_len;                     /*  36 */
  uint64_t bandwidth_bps;                 /*  44 */
  uint64_t connect_timeout_ms;            /*  52 */
  uint64_t recv_timeout_ms;               /*  60 */
  uint64_t uplink_latency_ns;             /*  68 */
  uint64_t uplink_jitter_ns;              /*  76 */
  uint64_t uplink_loss_ppm;               /*  84 */
  uint64_t uplink_burst_len;              /*  92 */
  uint64_t uplink_bandwidth_bps;          /* 100 */
  uint64_t downlink_latency_ns;           /* 108 */
  uint64_t downlink_jitter_ns;            /* 116 */
  uint64_t downlink_loss_ppm;             /* 124 */
  uint64_t downlink_burst_len;            /* 132 */
  uint64_t downlink_bandwidth_bps;        /* 140 */
  uint64_t ge_enabled;                    /* 148 */
  uint64_t ge_p_good_to_bad_ppm;          /* 156 */
  uint64_t ge_p_bad_to_good_ppm;          /* 164 */
  uint64_t ge_loss_good_ppm;              /* 172 */
  uint64_t ge_loss_bad_ppm;               /* 180 */
  uint64_t conn_error_kind;               /* 188 */
  uint64_t conn_error_ppm;                /* 196 */
  uint64_t reset_after_bytes;             /* 204 */
  uint64_t reset_error_kind;              /* 212 */
  uint64_t duplicate_ppm;                 /* 220 */
  uint64_t duplicate_max_count;           /* 228 */
  uint64_t reorder_ppm;                   /* 236 */
  uint64_t reorder_max_delay_ns;          /* 244 */
  uint64_t reorder_window;                /* 252 */
  uint64_t dns_delay_ns;                  /* 260 */
  uint64_t dns_timeout_ms;                /* 268 */
  uint64_t dns_nxdomain_ppm;              /* 276 */
  uint64_t target_rule_count;             /* 284 */
  uint64_t target_address_match;          /* 292 */
  uint64_t target_reserved;               /* 300 */
  uint64_t target_prefix_len;             /* 308 */
  uint64_t target_port;                   /* 316 */
  uint64_t target_protocol;               /* 324 */
  uint64_t schedule_mode;                 /* 332 */
  uint64_t schedule_a_ns;                 /* 340 */
  uint64_t schedule_b_ns;                 /* 348 */
  uint64_t schedule_reserved;             /* 356 */
  uint64_t schedule_start_ns;             /* 364 */
  uint32_t sequence_pad;                  /* 372 */
  uint64_t sequence;                      /* 376 */
  uint64_t target_family;                 /* 384 */
  uint8_t target_address[QUARVELIX_ADDRESS_SIZE]; /* 392 */
  uint8_t target_hostname[QUARVELIX_TEXT_FIELD_SIZE]; /* 408 */
  uint8_t target_sni[QUARVELIX_TEXT_FIELD_SIZE]; /* 440 */
  uint64_t session_guard_enabled;         /* 472 */
  uint64_t session_max_uplink_bytes;      /* 480 */
  uint64_t session_max_downlink_bytes;    /* 488 */
  uint64_t session_max_operations;        /* 496 */
  uint64_t session_max_duration_ms;       /* 504 */
  uint64_t session_action;                /* 512 */
  uint64_t session_timeout_ms;            /* 520 */
  uint64_t session_error_kind;            /* 528 */
  uint64_t seed;                          /* 536 */
  uint64_t payload_mutation_enabled;      /* 544 */
  uint64_t payload_mutation_ppm;          /* 552 */
  uint64_t payload_mutation_kind;         /* 560 */
  uint64_t payload_direction;             /* 568 */
  uint64_t truncate_len;                  /* 576 */
  uint64_t corrupt_count;                 /* 584 */
  uint64_t corrupt_seed;                  /* 592 */
  uint64_t insert_offset;                 /* 600 */
  uint8_t insert_bytes[QUARVELIX_INSERT_MAX_BYTES]; /* 608 */
  uint64_t insert_len;                    /* 672 */
  uint8_t replace_find[QUARVELIX_REPLACE_MAX_BYTES]; /* 680 */
  uint64_t replace_find_len;              /* 712 */
  uint8_t replace_with[QUARVELIX_REPLACE_MAX_BYTES]; /* 720 */
  uint64_t replace_with_len;              /* 752 */
  uint64_t swap_index_a;                  /* 760 */
  uint64_t swap_index_b;                  /* 768 */
  uint64_t payload_min_len;               /* 776 */
  uint64_t payload_max_len;               /* 784 */
  uint64_t payload_every_n;               /* 792 */
  uint64_t payload_dry_run;               /* 800 */
  uint64_t payload_max_output_len;        /* 808 */
  /* Extensions in the former reserved tail, read only under the switchboard's
   * QUARVELIX_EXTENSION_TAIL_FIELDS bit; a value out of its bound reads as zero, and zero
   * in each keeps the behaviour a controller that does not know them expects. */
  uint64_t loss_model;                    /* 816: QUARVELIX_LOSS_MODEL_* */
  uint64_t loss_rto_ns;                   /* 824: first retransmission stall, 0 = 200 ms */
  uint64_t loss_give_up;                  /* 832: consecutive losses that time out, 0 = 15 */
  uint64_t jitter_distribution;           /* 840: QUARVELIX_JITTER_* */
  uint64_t jitter_correlation_ppm;        /* 848: between successive delays of a descriptor */
  uint64_t timeout_mode;                  /* 856: QUARVELIX_TIMEOUT_* */
  uint64_t bandwidth_burst_ns;            /* 864: bucket capacity in time at the rate, 0 = 2 s */
  uint32_t extension_magic;               /* 872: QUARVELIX_EXTENSION_MAGIC, else none */
  uint32_t extension_flags;               /* 876: QUARVELIX_EXTENSION_* bits */
} QuarvelixConfig;
#pragma pack(pop)

QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixConfig) == 880, "QuarvelixConfig size");
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, magic, 0);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, header_reserved, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, latency_ns, 12);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, jitter_ns, 20);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, loss_ppm, 28);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, burst_len, 36);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, bandwidth_bps, 44);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, connect_timeout_ms, 52);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, recv_timeout_ms, 60);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, uplink_latency_ns, 68);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, uplink_jitter_ns, 76);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, uplink_loss_ppm, 84);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, uplink_burst_len, 92);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, uplink_bandwidth_bps, 100);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, downlink_latency_ns, 108);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, downlink_jitter_ns, 116);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, downlink_loss_ppm, 124);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, downlink_burst_len, 132);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, downlink_bandwidth_bps, 140);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, ge_enabled, 148);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, ge_p_good_to_bad_ppm, 156);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, ge_p_bad_to_good_ppm, 164);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, ge_loss_good_ppm, 172);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, ge_loss_bad_ppm, 180);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, conn_error_kind, 188);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, conn_error_ppm, 196);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, reset_after_bytes, 204);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, reset_error_kind, 212);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, duplicate_ppm, 220);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, duplicate_max_count, 228);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, reorder_ppm, 236);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, reorder_max_delay_ns, 244);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, reorder_window, 252);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, dns_delay_ns, 260);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, dns_timeout_ms, 268);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, dns_nxdomain_ppm, 276);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_rule_count, 284);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_address_match, 292);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_reserved, 300);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_prefix_len, 308);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_port, 316);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_protocol, 324);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, schedule_mode, 332);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, schedule_a_ns, 340);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, schedule_b_ns, 348);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, schedule_reserved, 356);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, schedule_start_ns, 364);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, sequence_pad, 372);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, sequence, 376);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_family, 384);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_address, 392);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_hostname, 408);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, target_sni, 440);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_guard_enabled, 472);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_max_uplink_bytes, 480);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_max_downlink_bytes, 488);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_max_operations, 496);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_max_duration_ms, 504);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_action, 512);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_timeout_ms, 520);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, session_error_kind, 528);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, seed, 536);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_mutation_enabled, 544);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_mutation_ppm, 552);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_mutation_kind, 560);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_direction, 568);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, truncate_len, 576);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, corrupt_count, 584);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, corrupt_seed, 592);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, insert_offset, 600);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, insert_bytes, 608);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, insert_len, 672);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, replace_find, 680);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, replace_find_len, 712);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, replace_with, 720);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, replace_with_len, 752);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, swap_index_a, 760);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, swap_index_b, 768);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_min_len, 776);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_max_len, 784);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_every_n, 792);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_dry_run, 800);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, payload_max_output_len, 808);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, loss_model, 816);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, loss_rto_ns, 824);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, loss_give_up, 832);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, jitter_distribution, 840);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, jitter_correlation_ppm, 848);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, timeout_mode, 856);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, bandwidth_burst_ns, 864);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, extension_magic, 872);
QUARVELIX_ASSERT_OFFSET(QuarvelixConfig, extension_flags, 876);
/* ---- Target rule -----------------------------------------------------------------
 * Narrows a thread slot's record to some peers. Exactly one kind per rule: host-name
 * (hostname set), TLS-name (sni set) or address (address_match 1 exact, 2 prefix).
 * Patterns are an exact lower-case name, "*." followed by a suffix, or "*" for any name. */
typedef struct QuarvelixTargetRule {
  uint64_t enabled;       /*   0: 0 = empty entry */
  uint64_t priority;      /*   8: higher wins */
  uint64_t address_match; /*  16: 0 none, 1 exact, 2 prefix */
  uint64_t reserved;      /*  24 */
  uint64_t prefix_len;    /*  32: bits, for address_match 2 */
  uint64_t port_low;      /*  40: 0 with port_high 0 = any port */
  uint64_t protocol;      /*  48: 0 any, 1 stream, 2 datagram */
  uint64_t port_high;     /*  56: 0 = the single port port_low */
  uint64_t family;        /*  64: 1 IPv4, 2 IPv6 */
  uint8_t address[QUARVELIX_ADDRESS_SIZE]; /*  72: IPv4 in network order then 12 zero bytes */
  uint8_t hostname[QUARVELIX_TEXT_FIELD_SIZE]; /*  88 */
  uint8_t sni[QUARVELIX_TEXT_FIELD_SIZE]; /* 120 */
} QuarvelixTargetRule;

QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixTargetRule) == 152, "QuarvelixTargetRule size");
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, enabled, 0);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, priority, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, address_match, 16);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, reserved, 24);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, prefix_len, 32);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, port_low, 40);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, protocol, 48);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, port_high, 56);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, family, 64);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, address, 72);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, hostname, 88);
QUARVELIX_ASSERT_OFFSET(QuarvelixTargetRule, sni, 120);

/* ---- Engine snapshot (888 bytes) -------------------------------------------------
 * Nine stage rows (Engine, SessionGuard, ChaosBase, FlowControl, TimingVariation,
 * TransportFaults, ResolverFaults, PayloadTransform, PostRouting); counter t < 10
 * counts decisions with tag t, counter 10 evaluations where the stage's layer did
 * not apply. */
#define QUARVELIX_STAGE_COUNT 9u
#define QUARVELIX_STAGE_COUNTERS 11u

typedef struct QuarvelixStageMetrics {
  uint8_t stage;
  uint8_t padding[7];
  uint64_t counters[QUARVELIX_STAGE_COUNTERS];
} QuarvelixStageMetrics;

typedef struct QuarvelixMetricsSnapshot {
  uint32_t stage_count; /* always 9 */
  uint32_t reserved;
  QuarvelixStageMetrics stages[QUARVELIX_STAGE_COUNT];
  uint64_t reload_applied_total;
  uint64_t reload_retry_total;
} QuarvelixMetricsSnapshot;

QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixStageMetrics) == 96, "QuarvelixStageMetrics size");
QUARVELIX_ASSERT_OFFSET(QuarvelixStageMetrics, padding, 1);
QUARVELIX_ASSERT_OFFSET(QuarvelixStageMetrics, counters, 8);
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixMetricsSnapshot) == 888, "QuarvelixMetricsSnapshot size");
QUARVELIX_ASSERT_OFFSET(QuarvelixMetricsSnapshot, stage_count, 0);
QUARVELIX_ASSERT_OFFSET(QuarvelixMetricsSnapshot, reserved, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixMetricsSnapshot, stages, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixMetricsSnapshot, reload_applied_total, 872);
QUARVELIX_ASSERT_OFFSET(QuarvelixMetricsSnapshot, reload_retry_total, 880);

/* ---- Advanced snapshot (392 bytes) ----------------------------------------------- */
#define QUARVELIX_DELAY_BUCKETS 9u
#define QUARVELIX_REPORTED_RULES 8u

typedef struct QuarvelixRuleHits {
  uint32_t rule_index;
  uint32_t slot;
  uint64_t hits;
} QuarvelixRuleHits;

typedef struct QuarvelixAdvancedMetricsSnapshot {
  uint32_t bucket_count; /* always 9 */
  uint32_t reserved;
  uint64_t bucket_upper_bounds_ns[QUARVELIX_DELAY_BUCKETS - 1u]; /* the last bucket has none */
  uint64_t bucket_counts[QUARVELIX_DELAY_BUCKETS];
  uint64_t delay_samples;
  uint64_t p50_delay_ns;
  uint64_t p95_delay_ns;
  uint64_t p99_delay_ns;
  uint64_t delay_decisions;
  uint64_t drop_decisions;
  uint64_t timeout_decisions;
  uint64_t error_decisions;
  uint64_t connection_error_decisions;
  uint64_t stage_reorder_decisions;
  uint64_t duplicate_decisions;
  uint64_t nxdomain_decisions;
  uint64_t mutate_decisions;
  uint32_t rule_count; /* entries used in rules, 0..8 */
  uint32_t rule_reserved;
  QuarvelixRuleHits rules[QUARVELIX_REPORTED_RULES];
  uint64_t other_rule_hits; /* hits of every rule past the first eight, saturating */
} QuarvelixAdvancedMetricsSnapshot;

QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixRuleHits) == 16, "QuarvelixRuleHits size");
QUARVELIX_ASSERT_OFFSET(QuarvelixRuleHits, slot, 4);
QUARVELIX_ASSERT_OFFSET(QuarvelixRuleHits, hits, 8);
QUARVELIX_STATIC_ASSERT(sizeof(QuarvelixAdvancedMetricsSnapshot) == 392,
                        "QuarvelixAdvancedMetricsSnapshot size");
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, bucket_upper_bounds_ns, 8);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, bucket_counts, 72);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, delay_samples, 144);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, p50_delay_ns, 152);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, p95_delay_ns, 160);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, p99_delay_ns, 168);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, delay_decisions, 176);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, drop_decisions, 184);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, timeout_decisions, 192);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, error_decisions, 200);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, connection_error_decisions, 208);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, stage_reorder_decisions, 216);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, duplicate_decisions, 224);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, nxdomain_decisions, 232);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, mutate_decisions, 240);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, rule_count, 248);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, rule_reserved, 252);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, rules, 256);
QUARVELIX_ASSERT_OFFSET(QuarvelixAdvancedMetricsSnapshot, other_rule_hits, 384);

/* ---- In-band commands through setpriority(which, who, prio) ----------------------
 * Each acts on the calling thread's own record and also sets its magic. A slot without
 * a valid record first gets a copy of the default policy, when the region has one.
 * Failures: EINVAL for a refused argument (a value the record's bounds do not allow
 * included: the record is left as it was), EIO without a region, ENOSPC when a sparse
 * region's slot cannot be backed (the file system is full). */
/* latency_ns = who ms (0 <= who <= 60000), loss_ppm = prio (0 <= prio <= 1000000) */
#define QUARVELIX_SETPRIORITY_LATENCY_LOSS 250
/* bandwidth_bps = prio * 1024 (0 <= prio <= 97656250; who ignored) */
#define QUARVELIX_SETPRIORITY_BANDWIDTH 251
/* connect_timeout_ms = who, recv_timeout_ms = prio; -1 leaves a field unchanged */
#define QUARVELIX_SETPRIORITY_TIMEOUTS 252

/* ---- Exported control functions -------------------------------------------------- */

/* Copies the engine counters into *out. Returns false, writing nothing, for NULL. */
bool quarvelix_metrics_snapshot(QuarvelixMetricsSnapshot* out);

/* Copies the advanced metrics into *out. Returns false, writing nothing, for NULL. */
bool quarvelix_advanced_metrics_snapshot(QuarvelixAdvancedMetricsSnapshot* out);

/* Zeroes the engine counters, the reload counters and the advanced metrics. */
void quarvelix_metrics_reset(void);

/* The policy name the controller wrote into the region, or NULL when there is none.
 * The text is owned by the library and kept per thread: it stays valid until the
 * calling thread calls this function again or ends; calls on other threads leave it
 * alone. */
const char* quarvelix_get_policy_name(void);

/* Always true: lets a host check that the library is loaded. */
bool quarvelix_interceptor_is_active(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARVELIX_QUARVELIX_H_ */
