/* Counts of the probes record_io_probe.c makes from inside file I/O while armed. */
#ifndef QUARVELIX_TESTS_RECORD_IO_PROBE_H_
#define QUARVELIX_TESTS_RECORD_IO_PROBE_H_

#ifdef __cplusplus
extern "C" {
#endif

enum { QX_PROBE_OPEN, QX_PROBE_READ, QX_PROBE_WRITE, QX_PROBE_CLOSE, QX_PROBE_KINDS };

extern int qx_probe_armed;                 /* probes are made only while non-zero */
extern int qx_probe_calls[QX_PROBE_KINDS]; /* probes made, by kind of call */
extern int qx_probe_failures;              /* nested lookups that did not succeed */

#ifdef __cplusplus
}
#endif

#endif
