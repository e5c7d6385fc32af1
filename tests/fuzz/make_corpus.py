#!/usr/bin/env python3
"""Writes the seed inputs of the record, rule, payload and recording fuzz targets into corpus/.

Each seed is one meaningful case; the fuzzer finds the rest from them. Run it again
after changing an input layout (the layouts are described at the top of each target).
"""
import json
import os
import re
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "include", "quarvelix", "quarvelix.h")
ALL_ONES = 2**64 - 1


def read_header():
    """The layouts as the public header states them: each field's offset, as its
    QUARVELIX_ASSERT_OFFSET checks it, by record type; and the #defined numbers."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    offsets = {}
    for kind, field, offset in re.findall(r"QUARVELIX_ASSERT_OFFSET\((\w+), (\w+), (\d+)\)", text):
        offsets.setdefault(kind, {})[field] = int(offset)
    numbers = {name: int(value, 0) for name, value in
               re.findall(r"#define (QUARVELIX_\w+) (0x[0-9A-Fa-f]+|\d+)u\b", text)}
    return offsets["QuarvelixConfig"], offsets["QuarvelixTargetRule"], numbers


FIELDS, RULE_FIELDS, NUMBERS = read_header()
MAGIC = NUMBERS["QUARVELIX_CONFIG_MAGIC"]
EXTENSION_MAGIC = NUMBERS["QUARVELIX_EXTENSION_MAGIC"]
TAIL_FIELDS_BIT = NUMBERS["QUARVELIX_EXTENSION_TAIL_FIELDS"]
RECORD_SIZE = NUMBERS["QUARVELIX_CONFIG_SIZE"]
RULE_SIZE = NUMBERS["QUARVELIX_TARGET_RULE_SIZE"]

# Every bounded field before the extensions and its bound, for the record at its limits.
BOUNDS = {
    "latency_ns": 60 * 10**9, "jitter_ns": 60 * 10**9, "loss_ppm": 10**6, "burst_len": 10**6,
    "bandwidth_bps": 10**11, "uplink_latency_ns": 60 * 10**9, "uplink_jitter_ns": 60 * 10**9,
    "uplink_loss_ppm": 10**6, "uplink_burst_len": 10**6, "uplink_bandwidth_bps": 10**11,
    "downlink_latency_ns": 60 * 10**9, "downlink_jitter_ns": 60 * 10**9,
    "downlink_loss_ppm": 10**6, "downlink_burst_len": 10**6, "downlink_bandwidth_bps": 10**11,
    "ge_p_good_to_bad_ppm": 10**6, "ge_p_bad_to_good_ppm": 10**6, "ge_loss_good_ppm": 10**6,
    "ge_loss_bad_ppm": 10**6, "conn_error_kind": 3, "conn_error_ppm": 10**6,
    "reset_error_kind": 3, "duplicate_ppm": 10**6, "reorder_ppm": 10**6,
    "reorder_window": 10**6, "dns_delay_ns": 60 * 10**9, "dns_nxdomain_ppm": 10**6,
    "target_rule_count": 8, "target_address_match": 2, "target_port": 65535,
    "target_protocol": 2, "schedule_mode": 3, "target_family": 2, "session_guard_enabled": 1,
    "session_action": 3, "session_error_kind": 3, "payload_mutation_ppm": 10**6,
    "payload_mutation_kind": 6, "payload_direction": 2, "payload_dry_run": 1,
}
UNBOUNDED = [
    "connect_timeout_ms", "recv_timeout_ms", "ge_enabled", "reset_after_bytes",
    "duplicate_max_count", "reorder_max_delay_ns", "dns_timeout_ms", "target_reserved",
    "schedule_a_ns", "schedule_b_ns", "schedule_reserved", "schedule_start_ns", "sequence",
    "session_max_uplink_bytes", "session_max_downlink_bytes", "session_max_operations",
    "session_max_duration_ms", "session_timeout_ms", "seed", "payload_mutation_enabled",
    "truncate_len", "corrupt_count", "corrupt_seed", "insert_offset", "insert_len",
    "replace_find_len", "replace_with_len", "swap_index_a", "swap_index_b", "payload_min_len",
    "payload_max_len", "payload_every_n", "payload_max_output_len",
]
# The extensions of the record's tail, and their bounds.
TAIL_BOUNDS = {
    "loss_model": 1, "loss_rto_ns": 60 * 10**9, "loss_give_up": 10**6,
    "jitter_distribution": 3, "jitter_correlation_ppm": 10**6, "timeout_mode": 1,
    "bandwidth_burst_ns": 60 * 10**9,
}


def record(**fields):
    r = bytearray(RECORD_SIZE)
    struct.pack_into("<I", r, FIELDS["magic"], MAGIC)
    for name, value in fields.items():
        struct.pack_into("<Q", r, FIELDS[name], value)
    return r


def with_tail_marker(r, flags=TAIL_FIELDS_BIT):
    struct.pack_into("<II", r, FIELDS["extension_magic"], EXTENSION_MAGIC, flags)
    return r


def at_limits():
    r = record()
    for name, bound in BOUNDS.items():
        struct.pack_into("<Q", r, FIELDS[name], bound)
    for name in UNBOUNDED:
        struct.pack_into("<Q", r, FIELDS[name], ALL_ONES)
    struct.pack_into("<Q", r, FIELDS["target_prefix_len"], 128)  # for family 2
    # Target address and names: anything goes.
    r[FIELDS["target_address"]:FIELDS["session_guard_enabled"]] = b"\xff" * 80
    # Junk in the tail, as a controller that takes it for reserved may leave: no marker.
    r[FIELDS["loss_model"]:RECORD_SIZE] = b"\xab" * (RECORD_SIZE - FIELDS["loss_model"])
    return r


def tail_at_limits(past=0):
    """Every extension at its bound (plus `past`), under the marker."""
    r = record()
    for name, bound in TAIL_BOUNDS.items():
        struct.pack_into("<Q", r, FIELDS[name], bound + past)
    return with_tail_marker(r)


def rule(priority=0, match=0, family=0, prefix=0, address=b"", port_low=0, port_high=0,
         protocol=0, host=b"", sni=b"", enabled=1):
    r = bytearray(RULE_SIZE)
    numbers = {"enabled": enabled, "priority": priority, "address_match": match,
               "prefix_len": prefix, "port_low": port_low, "protocol": protocol,
               "port_high": port_high, "family": family}
    for name, value in numbers.items():
        struct.pack_into("<Q", r, RULE_FIELDS[name], value)
    for name, text in (("address", address), ("hostname", host), ("sni", sni)):
        r[RULE_FIELDS[name]:RULE_FIELDS[name] + len(text)] = text
    return r


def rule_set(*rules):
    return b"".join(rules) + bytes(RULE_SIZE * (8 - len(rules)))


LOOPBACK4 = bytes([127, 0, 0, 1])
LOOPBACK6 = bytes(15) + b"\x01"

# Control block flags of config_resolution_fuzz.
REPORT, BOUND, OWNER, ENDPOINT, OBSERVE, SECOND, NO_FD, DEFAULT = 1, 2, 4, 8, 16, 32, 64, 128


def control(flags, count=8, family_transport=0b010, address_from=0, port=443, host_from=0,
            sni_from=0, now=10**9, address=b"", host=b"", sni=b""):
    def pad(b, n):
        return b + bytes(n - len(b))
    return (struct.pack("<BBBBHBBQ", flags, count, family_transport, address_from, port,
                        host_from, sni_from, now)
            + pad(address, 16) + pad(host, 16) + pad(sni, 16))


def edit(what, when, owner=False, after_copy=False, offset=0, value=0):
    op = what | when << 2 | (16 if owner else 0) | (32 if after_copy else 0)
    return struct.pack("<BHQ", op, offset, value)


WRITE_RECORD, WRITE_RULES, ADVANCE, BUSY = 0, 1, 2, 3


def payload_header(kind, enabled=1, dry_run=0, direction=0, operation=1, call_direction=0,
                   record_kind=0, ppm=10**6, a=0, b=0, max_output=ALL_ONES, data=b""):
    flags = enabled | dry_run << 1 | direction << 2
    call = operation | call_direction << 2
    h = struct.pack("<BBBBIQQQQQQQQ", kind, flags, call, record_kind, ppm, 7, 0, a, b, 0, 0, 0,
                    max_output)
    return h + data + bytes(64 - len(data))


def seeds():
    typical = record(latency_ns=100_000_000, loss_ppm=10_000, bandwidth_bps=10**6, sequence=2)
    yield "record_validation", "magic_only", record()
    yield "record_validation", "all_zero", bytes(RECORD_SIZE)
    yield "record_validation", "typical", typical
    yield "record_validation", "at_limits", at_limits()
    past = at_limits()
    struct.pack_into("<Q", past, FIELDS["reorder_window"], 10**6 + 1)
    yield "record_validation", "one_past_a_bound", past
    yield "record_validation", "bound_in_upper_word", record(loss_ppm=2**32)
    yield "record_validation", "ipv4_prefix_33", record(target_family=1, target_prefix_len=33)
    yield "record_validation", "tail_at_limits", tail_at_limits()
    yield "record_validation", "tail_past_its_bounds", tail_at_limits(past=1)
    yield "record_validation", "tail_without_its_bit", with_tail_marker(
        record(loss_model=1, timeout_mode=1), flags=ALL_ONES >> 33 << 1)

    resolve = "config_resolution"
    rules = rule_set(rule(match=2, family=1, prefix=8, address=LOOPBACK4),
                     rule(priority=1, match=1, family=2, address=LOOPBACK6, protocol=1),
                     rule(host=b"*.example.com"),
                     rule(sni=b"api.example.com", port_low=443))
    with_rules = record(latency_ns=5_000_000, target_rule_count=4, sequence=2)
    yield resolve, "no_rules", control(ENDPOINT) + typical + bytes(8 * RULE_SIZE)
    yield resolve, "address_rule", control(ENDPOINT, address_from=0) + with_rules + rules
    yield resolve, "names_observed", (
        control(ENDPOINT | OBSERVE, host_from=3 | 2 << 2, sni_from=2 | 3 << 2, host=b"www")
        + with_rules + rules)
    owner = record(latency_ns=7, target_rule_count=2, sequence=4)
    yield resolve, "owner_written_during_reads", (
        control(ENDPOINT | BOUND | OWNER | SECOND | REPORT, address_from=1, family_transport=0b011)
        + with_rules + rules + owner
        + edit(ADVANCE, 1, owner=True) + edit(WRITE_RECORD, 1, owner=True, offset=12, value=9)
        + edit(ADVANCE, 2, owner=True, after_copy=True) + edit(ADVANCE, 0))
    yield resolve, "busy_writer", (
        control(ENDPOINT | REPORT | SECOND, address_from=0) + with_rules + rules
        + edit(BUSY, 1) + edit(WRITE_RULES, 0, offset=8, value=5))
    yield resolve, "default_written_during_reads", (
        control(ENDPOINT | OWNER | DEFAULT | REPORT | SECOND, address_from=0)
        + bytes(RECORD_SIZE) + rules + record(latency_ns=3, target_rule_count=4, sequence=2)
        + edit(ADVANCE, 1, owner=True) + edit(WRITE_RULES, 1, owner=True, offset=16, value=1)
        + edit(WRITE_RECORD, 0, owner=True, offset=12, value=4) + edit(ADVANCE, 0, owner=True))
    ramp = record(latency_ns=10**9, loss_ppm=10**6, schedule_mode=1, schedule_a_ns=10**9,
                  schedule_start_ns=1, sequence=2)
    yield resolve, "ramp_query", control(NO_FD, host_from=1, host=b"db.internal") + ramp + rules

    payload = b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"
    transform = "payload_transform"
    yield transform, "truncate", payload_header(1, a=4) + payload
    yield transform, "corrupt", payload_header(2, record_kind=1, a=3, b=42) + payload
    yield transform, "insert", payload_header(3, record_kind=2, a=5, b=4, data=b"XYZW") + payload
    yield transform, "replace", (
        payload_header(4, record_kind=3, a=4, b=3, data=b"HTTP" + bytes(28) + b"FTP") + payload)
    yield transform, "first_byte_dry_run", payload_header(5, record_kind=4, dry_run=1) + payload
    yield transform, "swap_downlink", (
        payload_header(6, record_kind=5, direction=2, operation=2, call_direction=1, a=0, b=3)
        + payload)
    yield transform, "insert_over_limit", (
        payload_header(3, record_kind=2, a=0, b=8, max_output=len(payload) + 4, data=b"12345678")
        + payload)


def member(text):
    """One gzip member as the library writes it: fixed header, level 6."""
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    body = z.compress(text) + z.flush()
    return body[:4] + bytes(4) + body[8:9] + b"\xff" + body[10:]


def event_line(site, decision, value, policy=None):
    return json.dumps({"site": site, "decision": decision, "value": value,
                       "policy_name": policy}, separators=(",", ":"),
                      ensure_ascii=False).encode() + b"\n"


def recording_seeds():
    """(name, bytes) of the recording_reader target: two bytes of piece size, then a file."""
    def seed(piece, file):
        return struct.pack("<H", piece - 1) + file

    recorded = b"".join(member(event_line(site, decision, value, "api")) for site, decision, value in [
        ("connect_pre", "delay_ns", 10_000_000), ("dns_lookup", "nxdomain", 0),
        ("stream_uplink_pre_send", "connection_error_kind", 2),
        ("stream_uplink_post_send", "duplicate", 1), ("stream_downlink_pre_recv", "timeout_ms", 1500),
        ("stream_uplink_l6_mutation", "mutate", 0)])
    yield "recorded", seed(4096, recorded)
    yield "recorded_in_bytes", seed(1, recorded)
    yield "cut_short", seed(4096, recorded[:-5])
    damaged = bytearray(recorded)
    damaged[len(damaged) // 2] ^= 0x40
    yield "damaged", seed(4096, bytes(damaged))
    hostile = (event_line("s\x1b[2J", "x\n!touch /tmp/owned\n", 1, "p\x7f\u009b")
               + event_line("connect_pre", "delay_ns", 2**64 - 1)
               + event_line("connect_pre", "duplicate", 10**9)
               + event_line("connect_pre", "connection_error_kind", 9))
    yield "hostile_names_and_numbers", seed(4096, member(hostile))
    lines = (b"not json\n\n[\"s\",\"drop\",0,null]\r\n" + b"x" * 70000 + b"\n"
             + event_line("connect_pre", "continue", 0) + b"\xff\n")
    yield "bad_long_and_invalid_lines", seed(997, member(lines))
    many = b"".join(event_line("site%d" % (i % 70), "decision%d" % i, i) for i in range(80))
    yield "many_names", seed(4096, member(many))


def main():
    for target, name, data in seeds():
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes(data))
    directory = os.path.join(HERE, "corpus", "recording_reader")
    os.makedirs(directory, exist_ok=True)
    for name, data in recording_seeds():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
