#!/usr/bin/python3
"""Repository states for the TUF client's tests, one step at a time.

Usage: tuf_scenarios.py CASE STEP --dir D --faults FILE --prefix /URLPATH

Step 0 makes the repository in D, later steps change it. The faults file of the test
server is written anew at every step (paths below PREFIX, the URL path of D). Printed
on stdout: extra tuf_fetch arguments for this step, one per line (may be none).
"""

import argparse
import calendar
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tuf_repo  # noqa: E402
from tuf_repo import Key, Repo  # noqa: E402

TARGET = "1.2.3/Velto_1.2.3_amd64.deb"
PAST = "+-60"


class Ctx:
    def __init__(self, directory, prefix):
        self.dir = directory
        self.prefix = prefix.rstrip("/")
        self.faults = {}
        self.args = []

    def fault(self, file_name, fault):
        self.faults[self.prefix + "/metadata/" + file_name] = fault

    def target_fault(self, repo, name, fault):
        rel = os.path.relpath(repo.target_path(name), repo.dir)
        self.faults[self.prefix + "/" + rel] = fault


def base(repo, ctx, **init):
    repo.init(**init)
    repo.add_target(TARGET, b"package one\n")
    repo.publish()


def read(repo, file_name):
    with open(os.path.join(repo.metadata_dir, file_name), "rb") as f:
        return f.read()


def load(repo, file_name):
    return json.loads(read(repo, file_name))


def resign(repo, file_name, role, mutate=None, keys=None, after=None):
    """Rewrites a metadata file: its signed part changed by mutate, signed again."""
    doc = load(repo, file_name)
    signed = doc["signed"]
    if mutate:
        mutate(signed)
    new = repo.sign(signed, keys if keys is not None else repo.keys[role])
    if after:
        after(new)
    return repo.write_metadata(file_name, new)


def publish_timestamp_for(repo, snapshot_file, version=None):
    """A new timestamp (next version) naming the snapshot file given."""
    data = read(repo, snapshot_file)
    saved = repo.versions["snapshot"]
    repo.versions["snapshot"] = version if version is not None else load(repo, snapshot_file)["signed"]["version"]
    repo.versions["timestamp"] += 1
    repo.write_metadata("timestamp.json", repo.sign(repo.timestamp_signed(data), repo.keys["timestamp"]))
    repo.versions["snapshot"] = saved


def noop(repo, ctx):
    pass


# -- accepted ------------------------------------------------------------------------------

def newer(repo, ctx):
    repo.add_target(TARGET, b"package two\n")
    repo.add_target("release.json", b"{}")
    repo.publish()


def pretty_unsorted(repo, ctx):
    repo.init()
    repo.pretty = True
    repo.add_target(TARGET, b"package one\n")
    repo.add_target("notes/caf\u00e9 \"quoted\" \\ x.txt", b"notes\n")
    repo.target_custom[TARGET] = {"text": "tab\there \"q\" \\ \u00e9 \u2603 \u0001", "n": [1, -2, {"z": None, "a": True}]}
    repo.publish()
    # Unknown members everywhere, written pretty and in insertion order (not sorted).
    for file_name, role in (("1.root.json", "root"), ("%d.targets.json" % repo.versions["targets"], "targets")):
        def mutate(signed):
            signed["zz_unknown"] = {"b": 1, "a": ["x\ny"]}
            signed["aa_unknown"] = "\u00fcber"
        doc = load(repo, file_name)
        signed = dict(reversed(list(doc["signed"].items())))
        mutate(signed)
        repo.write_metadata(file_name, repo.sign(signed, repo.keys[role]), pretty=True)
    snap_doc = repo.sign(repo.snapshot_signed(read(repo, "%d.targets.json" % repo.versions["targets"])),
                         repo.keys["snapshot"])
    repo.write_metadata("%d.snapshot.json" % repo.versions["snapshot"], snap_doc, pretty=True)
    repo.write_metadata("timestamp.json", repo.sign(
        repo.timestamp_signed(read(repo, "%d.snapshot.json" % repo.versions["snapshot"])),
        repo.keys["timestamp"]), pretty=True)


def rotate_all(repo, ctx):
    repo.rotate_root(new_key_roles=tuf_repo.ROLES)
    repo.publish()


def expired_intermediate_root(repo, ctx):
    repo.rotate_root(expires=PAST)
    repo.rotate_root(expires="+31536000")
    repo.publish()


def fast_forward(repo, ctx):
    repo.versions["timestamp"] = 999
    repo.publish(["timestamp"])


def lower_timestamp(repo, ctx):
    repo.versions["timestamp"] = 2
    repo.publish(["timestamp"])


def rotate_timestamp_key_lower(repo, ctx):
    repo.rotate_root(new_key_roles=("timestamp",))
    repo.versions["timestamp"] = 2
    repo.publish(["timestamp"])


def threshold_two(repo, ctx):
    base(repo, ctx, thresholds={r: 2 for r in tuf_repo.ROLES}, key_counts={r: 2 for r in tuf_repo.ROLES})


# -- rollback and freeze ----------------------------------------------------------------------

def two_publishes(repo, ctx):
    base(repo, ctx)
    repo.publish()  # timestamp 2, snapshot 2, targets 2


def timestamp_back(repo, ctx):
    # The first timestamp again, still valid and well signed.
    repo.versions["timestamp"] = 0
    publish_timestamp_for(repo, "1.snapshot.json")


def snapshot_back(repo, ctx):
    publish_timestamp_for(repo, "1.snapshot.json")


def targets_back(repo, ctx):
    # A new snapshot naming the first targets version.
    saved = repo.versions["targets"]
    repo.versions["targets"] = 1
    repo.versions["snapshot"] += 1
    repo.write_metadata("%d.snapshot.json" % repo.versions["snapshot"],
                        repo.sign(repo.snapshot_signed(read(repo, "1.targets.json")), repo.keys["snapshot"]))
    repo.versions["targets"] = saved
    repo.publish(["timestamp"])


def snapshot_with_extra(repo, ctx):
    base(repo, ctx)
    name = "%d.snapshot.json" % repo.versions["snapshot"]
    resign(repo, name, "snapshot", lambda s: s["meta"].update({"other.json": {"version": 1}}))
    publish_timestamp_for(repo, name)


def snapshot_entry_removed(repo, ctx):
    repo.publish()  # the new snapshot lists targets.json only


def expire(role):
    def step(repo, ctx):
        if role == "root":
            repo.rotate_root(expires=PAST)
        else:
            repo.expires[role] = tuf_repo.expires_text(PAST)
        repo.publish()
    return step


def expired_first_root(repo, ctx):
    base(repo, ctx, expires=PAST)


def clock_back(repo, ctx):
    repo.expires["timestamp"] = tuf_repo.expires_text("+3600")
    repo.publish()
    # Expired for the latest known time (two hours ahead, from the last load), not
    # for a clock set back two hours.
    ctx.args += ["--clock", str(int(time.time()) - 7200)]


def clock_forward(repo, ctx):
    ctx.args += ["--clock", str(int(time.time()) + 7200)]


# -- mix and match ----------------------------------------------------------------------------

def snapshot_wrong_version(repo, ctx):
    # 2.snapshot.json holds snapshot version 1: length and hashes match its bytes.
    repo.publish()
    data = read(repo, "1.snapshot.json")
    repo.write_metadata("%d.snapshot.json" % repo.versions["snapshot"], data)
    publish_timestamp_for(repo, "%d.snapshot.json" % repo.versions["snapshot"], repo.versions["snapshot"])


def targets_wrong_version(repo, ctx):
    repo.publish()
    v = repo.versions["targets"]
    repo.write_metadata("%d.targets.json" % v, read(repo, "1.targets.json"))
    repo.versions["snapshot"] -= 1
    repo.publish(["snapshot", "timestamp"])


def snapshot_wrong_hash(repo, ctx):
    repo.publish()
    data = read(repo, "%d.snapshot.json" % repo.versions["snapshot"])
    signed = repo.timestamp_signed(data)
    signed["meta"]["snapshot.json"]["hashes"]["sha256"] = hashlib.sha256(data + b" ").hexdigest()
    repo.write_metadata("timestamp.json", repo.sign(signed, repo.keys["timestamp"]))


def snapshot_wrong_length(repo, ctx):
    repo.publish()
    data = read(repo, "%d.snapshot.json" % repo.versions["snapshot"])
    signed = repo.timestamp_signed(data)
    signed["meta"]["snapshot.json"]["length"] = len(data) - 1
    repo.write_metadata("timestamp.json", repo.sign(signed, repo.keys["timestamp"]))


# -- signatures -------------------------------------------------------------------------------

def sign_timestamp_with(keys_of):
    def step(repo, ctx):
        repo.publish()
        resign(repo, "timestamp.json", "timestamp", keys=keys_of(repo))
    return step


def one_of_two(repo, ctx):
    repo.publish()
    resign(repo, "timestamp.json", "timestamp", keys=repo.keys["timestamp"][:1])


def one_key_twice(repo, ctx):
    repo.publish()
    k = repo.keys["timestamp"][0]
    resign(repo, "timestamp.json", "timestamp", keys=[k, k])


def two_ids_one_key(repo, ctx):
    base(repo, ctx)
    k = repo.keys["timestamp"][0]
    fake_id = "f" * 64

    def mutate(signed):
        signed["keys"][fake_id] = k.metadata()
        signed["roles"]["timestamp"]["keyids"].append(fake_id)
        signed["roles"]["timestamp"]["threshold"] = 2
    resign(repo, "1.root.json", "root", mutate)

    def after(doc):
        doc["signatures"].append({"keyid": fake_id, "sig": doc["signatures"][0]["sig"]})
    resign(repo, "timestamp.json", "timestamp", after=after)


def forged_keyid(repo, ctx):
    repo.publish()
    stranger = Key()

    def after(doc):
        doc["signatures"] = [{"keyid": repo.keys["timestamp"][0].keyid,
                              "sig": stranger.sign(tuf_repo.canonical(doc["signed"]))}]
    resign(repo, "timestamp.json", "timestamp", after=after)


def tampered(repo, ctx):
    repo.publish()

    def after(doc):
        doc["signed"]["expires"] = tuf_repo.expires_text("+63072000")
    resign(repo, "timestamp.json", "timestamp", after=after)


# -- lengths, hashes, endless data -------------------------------------------------------------

def target_wrong_length(repo, ctx):
    repo.targets[TARGET]["length"] += 1
    repo.publish()


def target_wrong_hash(repo, ctx):
    path = repo.target_path(TARGET)
    with open(path, "r+b") as f:
        f.write(b"P")


def target_wrong_sha512(repo, ctx):
    repo.targets[TARGET]["hashes"]["sha512"] = "0" * 128
    repo.publish()


def target_sha512(repo, ctx):
    with open(repo.target_path(TARGET), "rb") as f:
        repo.targets[TARGET]["hashes"]["sha512"] = hashlib.sha512(f.read()).hexdigest()
    repo.publish()


def endless(file_name):
    def step(repo, ctx):
        if file_name == "2.root.json":
            repo.rotate_root()
            repo.publish()
        ctx.fault(file_name, {"endless": True})
    return step


def endless_snapshot(listed):
    def step(repo, ctx):
        repo.timestamp_lists_length = listed
        repo.timestamp_lists_hashes = listed
        repo.publish()
        ctx.fault("%d.snapshot.json" % repo.versions["snapshot"], {"endless": True})
    return step


def endless_target(repo, ctx):
    ctx.target_fault(repo, TARGET, {"endless": True})


def drip_timestamp(repo, ctx):
    ctx.fault("timestamp.json", {"drip": 0.05})
    ctx.args += ["--timeout-ms", "1000"]


def status(file_name, code):
    def step(repo, ctx):
        if file_name == "2.root.json":
            repo.rotate_root()
            repo.publish()
        ctx.fault(file_name, {"status": code})
    return step


def oversized_root(repo, ctx):
    repo.rotate_root()
    repo.publish()
    doc = load(repo, "2.root.json")
    doc["signed"]["padding"] = "x" * 17000
    repo.write_metadata("2.root.json", repo.sign(doc["signed"], repo.keys["root"]))


# -- root chains --------------------------------------------------------------------------------

def root_signed_by(which):
    def step(repo, ctx):
        old = list(repo.keys["root"])
        repo.keys["root"] = [Key()]
        repo.versions["root"] += 1
        signers = {"new": repo.keys["root"], "old": old}[which]
        repo.write_metadata("%d.root.json" % repo.versions["root"], repo.sign(repo.root_signed(), signers))
    return step


def root_skipped_version(repo, ctx):
    old = list(repo.keys["root"])
    repo.versions["root"] += 2
    repo.write_metadata("%d.root.json" % (repo.versions["root"] - 1),
                        repo.sign(repo.root_signed(), old))


def many_roots(repo, ctx):
    for _ in range(32):
        repo.rotate_root()
    repo.rotate_root(new_key_roles=("root", "timestamp"))
    repo.publish()


# -- malformed ----------------------------------------------------------------------------------

def duplicate_member(repo, ctx):
    repo.publish()
    data = read(repo, "timestamp.json")
    data = data.replace(b'"_type":"timestamp",', b'"_type":"timestamp","_type":"timestamp",', 1)
    repo.write_metadata("timestamp.json", data)


def float_version(repo, ctx):
    repo.publish()
    data = read(repo, "timestamp.json")
    v = repo.versions["timestamp"]
    data = data.replace(b'"version":%d}}' % v, b'"version":%d.0}}' % v, 1)
    repo.write_metadata("timestamp.json", data)


def wrong_type(repo, ctx):
    repo.publish()
    resign(repo, "timestamp.json", "timestamp", lambda s: s.update({"_type": "snapshot"}))


def spec_two(repo, ctx):
    repo.publish()
    resign(repo, "timestamp.json", "timestamp", lambda s: s.update({"spec_version": "2.0.0"}))


def bad_expires(repo, ctx):
    repo.publish()
    resign(repo, "timestamp.json", "timestamp", lambda s: s.update({"expires": "2030-01-01T00:00:00+00:00"}))


def missing_target(repo, ctx):
    ctx.args += ["--target", "1.2.3/other.deb"]


def invalid_target_name(repo, ctx):
    repo.add_target("1.2.3/./x", b"x")
    repo.publish()
    ctx.args += ["--target", "1.2.3/./x"]


def snapshot_without_targets(repo, ctx):
    # A newer snapshot, well signed, that no longer lists targets.json.
    repo.versions["snapshot"] += 1
    signed = repo.snapshot_signed(read(repo, "%d.targets.json" % repo.versions["targets"]))
    del signed["meta"]["targets.json"]
    signed["meta"]["other.json"] = {"version": 1}
    name = "%d.snapshot.json" % repo.versions["snapshot"]
    repo.write_metadata(name, repo.sign(signed, repo.keys["snapshot"]))
    publish_timestamp_for(repo, name)


def first_snapshot_without_targets(repo, ctx):
    base(repo, ctx)
    repo.versions["timestamp"] = 0
    repo.versions["snapshot"] = 0
    snapshot_without_targets(repo, ctx)


def hold_snapshot(repo, ctx):
    repo.publish()
    ctx.fault("%d.snapshot.json" % repo.versions["snapshot"], {"hold": os.path.join(repo.dir, "release-hold")})


CASES = {
    "fresh": [base],
    "repeated": [base, noop, noop],
    "newer": [base, newer, newer],
    "pretty_unsorted": [pretty_unsorted],
    "rotated_keys": [base, rotate_all, noop],
    "expired_intermediate_root": [base, expired_intermediate_root],
    "fast_forward_recovery": [base, fast_forward, lower_timestamp, rotate_timestamp_key_lower],
    "threshold_two": [threshold_two],
    "rollback_timestamp": [two_publishes, timestamp_back],
    "rollback_snapshot": [two_publishes, snapshot_back],
    "rollback_targets": [two_publishes, targets_back],
    "rollback_snapshot_entry": [snapshot_with_extra, snapshot_entry_removed],
    "rollback_snapshot_drops_targets": [base, snapshot_without_targets],
    "first_snapshot_without_targets": [first_snapshot_without_targets],
    "freeze_timestamp": [base, expire("timestamp")],
    "freeze_snapshot": [base, expire("snapshot")],
    "freeze_targets": [base, expire("targets")],
    "freeze_root": [base, expire("root")],
    "freeze_first_root": [expired_first_root],
    "freeze_clock_back": [base, clock_forward, clock_back],
    "mix_snapshot_version": [base, snapshot_wrong_version],
    "mix_targets_version": [base, targets_wrong_version],
    "mix_snapshot_hash": [base, snapshot_wrong_hash],
    "snapshot_length": [base, snapshot_wrong_length],
    "threshold_one_signature": [threshold_two, one_of_two],
    "threshold_key_twice": [threshold_two, one_key_twice],
    "threshold_two_ids": [two_ids_one_key],
    "key_of_other_role": [base, sign_timestamp_with(lambda r: r.keys["snapshot"])],
    "key_unknown": [base, sign_timestamp_with(lambda r: [Key()])],
    "key_forged_id": [base, forged_keyid],
    "signed_part_tampered": [base, tampered],
    "target_length": [base, target_wrong_length],
    "target_hash": [base, target_wrong_hash],
    "target_sha512": [base, target_sha512, target_wrong_sha512],
    "endless_root": [base, endless("2.root.json")],
    "endless_timestamp": [base, endless("timestamp.json")],
    "endless_unlisted_snapshot": [base, endless_snapshot(False)],
    "endless_listed_snapshot": [base, endless_snapshot(True)],
    "endless_target": [base, endless_target],
    "drip_timestamp": [base, drip_timestamp],
    "oversized_root": [base, oversized_root],
    "root_without_old_keys": [base, root_signed_by("new")],
    "root_without_new_keys": [base, root_signed_by("old")],
    "root_skipped_version": [base, root_skipped_version],
    "root_status_500": [base, status("2.root.json", 500)],
    "timestamp_status_404": [base, status("timestamp.json", 404)],
    "many_roots": [base, many_roots, noop],
    "duplicate_member": [base, duplicate_member],
    "float_integer": [base, float_version],
    "wrong_type": [base, wrong_type],
    "spec_version_two": [base, spec_two],
    "expires_form": [base, bad_expires],
    "target_missing": [base, missing_target],
    "target_name_invalid": [base, invalid_target_name],
    "kill_mid_load": [base, hold_snapshot],
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("step", type=int)
    p.add_argument("--dir", required=True)
    p.add_argument("--faults", required=True)
    p.add_argument("--prefix", required=True)
    a = p.parse_args()
    steps = CASES[a.case]
    ctx = Ctx(a.dir, a.prefix)
    repo = Repo(a.dir) if a.step == 0 else Repo.open(a.dir)
    steps[a.step](repo, ctx)
    repo.save()
    tmp = a.faults + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ctx.faults, f)
    os.replace(tmp, a.faults)
    for arg in ctx.args:
        print(arg)


if __name__ == "__main__":
    main()
