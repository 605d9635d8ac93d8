#!/usr/bin/python3
"""Builds and edits a TUF 1.0 repository in a folder, for tests.

Layout written below --dir D (consistent snapshots):
  D/metadata/N.root.json       every root version, 1.root.json is the trusted root
  D/metadata/timestamp.json
  D/metadata/V.snapshot.json
  D/metadata/W.targets.json
  D/targets/<sha256 hex>.<name>  a name with "/" keeps its folders:
                               "1.2.3/a.deb" -> D/targets/1.2.3/<sha256>.a.deb
  D/repo-state.json            the tool's own state (keys in clear, versions, targets)

Runs under Debian's /usr/bin/python3 (python3-securesystemslib, python3-cryptography);
started by another python3 as a command, it runs itself again under that one.

Serve D with https_server.py --root D; then the metadata base URL is
https://127.0.0.1:PORT/metadata/ and the targets base URL https://127.0.0.1:PORT/targets/.

CLI (each command loads D/repo-state.json, edits, saves):
  tuf_repo.py init --dir D [--expires TIME] [--threshold ROLE=N ...] [--keys ROLE=N ...]
      New keys (Ed25519), root v1 and empty targets, snapshot, timestamp; publishes.
      TIME is "YYYY-MM-DDTHH:MM:SSZ" or "+SECONDS" from now (default +31536000).
  tuf_repo.py add-target --dir D --name NAME --file FILE [--publish]
      Copies FILE to its consistent path and lists it; written with the next publish.
  tuf_repo.py remove-target --dir D --name NAME [--publish]
  tuf_repo.py publish --dir D [--roles targets,snapshot,timestamp]
      Bumps the versions of the roles named (default all three) and writes them, signed.
  tuf_repo.py rotate-root --dir D [--new-keys ROLE,...] [--expires TIME]
      Writes root N+1 (signed by the old and new root keys); --new-keys replaces the keys
      of the roles named (default "root"); then publish to re-sign the others.
  tuf_repo.py set-expires --dir D --role ROLE --expires TIME
      Sets the role's expiry for its next write (root: with the next rotate-root).
  tuf_repo.py info --dir D
      Prints the state as JSON: versions, paths of the latest files, targets.

As a module: Repo(dir).init(...), .add_target(name, data), .publish(), .rotate_root(),
.sign(signed, keys), .write_metadata(file_name, document, pretty=False) and the role
attributes (versions, expires, keys, thresholds) to write unusual states in fixtures.
"""

import argparse
import copy
import datetime
import hashlib
import json
import os
import shutil
import sys

try:
    from securesystemslib.formats import encode_canonical
except ImportError:
    # Another python3 first in PATH (without Debian's python3-securesystemslib): run
    # the command again under the system one.
    if __name__ == "__main__" and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
            and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    raise
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ROLES = ("root", "targets", "snapshot", "timestamp")


def canonical(value):
    return encode_canonical(value).encode("utf-8")


def expires_text(value):
    """"+SECONDS" (from now, may be negative: "+-60") or a literal TUF time."""
    if value is None:
        value = "+31536000"
    if isinstance(value, (int, float)):
        value = "+%d" % value
    if value.startswith("+"):
        t = datetime.datetime.utcnow().replace(microsecond=0) + datetime.timedelta(
            seconds=int(value[1:]))
        return t.strftime("%Y-%m-%dT%H:%M:%SZ")
    return value


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp.%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Key:
    def __init__(self, private_hex=None):
        if private_hex is None:
            self.private = Ed25519PrivateKey.generate()
        else:
            self.private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))

    @property
    def private_hex(self):
        return self.private.private_bytes(serialization.Encoding.Raw,
                                          serialization.PrivateFormat.Raw,
                                          serialization.NoEncryption()).hex()

    @property
    def public_hex(self):
        return self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw).hex()

    def metadata(self):
        return {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": self.public_hex}}

    @property
    def keyid(self):
        return hashlib.sha256(canonical(self.metadata())).hexdigest()

    def sign(self, data):
        return self.private.sign(data).hex()


class Repo:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.keys = {r: [] for r in ROLES}        # role -> [Key]
        self.thresholds = {r: 1 for r in ROLES}
        self.versions = {r: 0 for r in ROLES}
        self.expires = {r: expires_text(None) for r in ROLES}
        self.targets = {}                          # name -> {"length", "hashes"}
        self.target_custom = {}                    # name -> custom object
        # What the timestamp and snapshot list of the file they name.
        self.timestamp_lists_length = True
        self.timestamp_lists_hashes = True
        self.snapshot_lists_length = True
        self.snapshot_lists_hashes = True
        self.pretty = False
        self.last_root_keys = None                 # root keys of the previous version
        self.last_root_threshold = 1

    # -- state ---------------------------------------------------------------------------
    @property
    def metadata_dir(self):
        return os.path.join(self.dir, "metadata")

    @property
    def targets_dir(self):
        return os.path.join(self.dir, "targets")

    @property
    def state_path(self):
        return os.path.join(self.dir, "repo-state.json")

    def save(self):
        state = {
            "keys": {r: [k.private_hex for k in ks] for r, ks in self.keys.items()},
            "thresholds": self.thresholds, "versions": self.versions, "expires": self.expires,
            "targets": self.targets, "target_custom": self.target_custom,
            "timestamp_lists_length": self.timestamp_lists_length,
            "timestamp_lists_hashes": self.timestamp_lists_hashes,
            "snapshot_lists_length": self.snapshot_lists_length,
            "snapshot_lists_hashes": self.snapshot_lists_hashes,
            "pretty": self.pretty,
        }
        _write(self.state_path, json.dumps(state, indent=1, sort_keys=True).encode())

    @classmethod
    def open(cls, directory):
        repo = cls(directory)
        with open(repo.state_path) as f:
            state = json.load(f)
        repo.keys = {r: [Key(h) for h in hs] for r, hs in state["keys"].items()}
        for name in ("thresholds", "versions", "expires", "targets", "target_custom",
                     "timestamp_lists_length", "timestamp_lists_hashes",
                     "snapshot_lists_length", "snapshot_lists_hashes", "pretty"):
            setattr(repo, name, state[name])
        return repo

    # -- documents -----------------------------------------------------------------------
    def sign(self, signed, keys):
        data = canonical(signed)
        return {"signatures": [{"keyid": k.keyid, "sig": k.sign(data)} for k in keys],
                "signed": signed}

    def encode(self, document, pretty=None):
        if pretty if pretty is not None else self.pretty:
            return json.dumps(document, indent=2, ensure_ascii=True).encode("utf-8") + b"\n"
        return canonical(document)

    def write_metadata(self, file_name, document, pretty=None):
        """Writes a document (or raw bytes) as metadata/<file_name>; returns its bytes."""
        data = document if isinstance(document, bytes) else self.encode(document, pretty)
        _write(os.path.join(self.metadata_dir, file_name), data)
        return data

    def root_signed(self):
        keys = {}
        for r in ROLES:
            for k in self.keys[r]:
                keys[k.keyid] = k.metadata()
        return {
            "_type": "root", "spec_version": "1.0.0", "version": self.versions["root"],
            "expires": self.expires["root"], "consistent_snapshot": True, "keys": keys,
            "roles": {r: {"keyids": [k.keyid for k in self.keys[r]],
                          "threshold": self.thresholds[r]} for r in ROLES},
        }

    def targets_signed(self):
        targets = {}
        for name, info in self.targets.items():
            entry = copy.deepcopy(info)
            if name in self.target_custom:
                entry["custom"] = self.target_custom[name]
            targets[name] = entry
        return {"_type": "targets", "spec_version": "1.0.0", "version": self.versions["targets"],
                "expires": self.expires["targets"], "targets": targets}

    @staticmethod
    def _meta(version, data, length, hashes):
        entry = {"version": version}
        if length:
            entry["length"] = len(data)
        if hashes:
            entry["hashes"] = {"sha256": hashlib.sha256(data).hexdigest()}
        return entry

    def snapshot_signed(self, targets_bytes):
        return {"_type": "snapshot", "spec_version": "1.0.0",
                "version": self.versions["snapshot"], "expires": self.expires["snapshot"],
                "meta": {"targets.json": self._meta(self.versions["targets"], targets_bytes,
                                                    self.snapshot_lists_length,
                                                    self.snapshot_lists_hashes)}}

    def timestamp_signed(self, snapshot_bytes):
        return {"_type": "timestamp", "spec_version": "1.0.0",
                "version": self.versions["timestamp"], "expires": self.expires["timestamp"],
                "meta": {"snapshot.json": self._meta(self.versions["snapshot"], snapshot_bytes,
                                                     self.timestamp_lists_length,
                                                     self.timestamp_lists_hashes)}}

    def _file(self, file_name):
        with open(os.path.join(self.metadata_dir, file_name), "rb") as f:
            return f.read()

    # -- operations ----------------------------------------------------------------------
    def init(self, expires=None, thresholds=None, key_counts=None):
        os.makedirs(self.metadata_dir, exist_ok=True)
        os.makedirs(self.targets_dir, exist_ok=True)
        for r in ROLES:
            n = (key_counts or {}).get(r, 1)
            self.keys[r] = [Key() for _ in range(n)]
            self.thresholds[r] = (thresholds or {}).get(r, 1)
            self.expires[r] = expires_text(expires)
        self.versions = {"root": 1, "targets": 0, "snapshot": 0, "timestamp": 0}
        self.write_root()
        self.publish()
        return self

    def write_root(self, extra_signers=()):
        signers = list(self.keys["root"]) + [k for k in extra_signers
                                             if k.keyid not in {x.keyid for x in self.keys["root"]}]
        doc = self.sign(self.root_signed(), signers)
        return self.write_metadata("%d.root.json" % self.versions["root"], doc)

    def rotate_root(self, new_key_roles=("root",), expires=None):
        old_root_keys = list(self.keys["root"])
        for r in new_key_roles:
            self.keys[r] = [Key() for _ in self.keys[r]]
        self.versions["root"] += 1
        if expires is not None:
            self.expires["root"] = expires_text(expires)
        return self.write_root(extra_signers=old_root_keys)

    def add_target(self, name, data):
        digest = hashlib.sha256(data).hexdigest()
        folder, _, base = name.rpartition("/")
        path = os.path.join(self.targets_dir, folder, digest + "." + base)
        _write(path, data)
        self.targets[name] = {"length": len(data), "hashes": {"sha256": digest}}
        return path

    def remove_target(self, name):
        self.targets.pop(name, None)

    def publish(self, roles=("targets", "snapshot", "timestamp")):
        roles = set(roles)
        if "targets" in roles:
            self.versions["targets"] += 1
            self.write_metadata("%d.targets.json" % self.versions["targets"],
                                self.sign(self.targets_signed(), self.keys["targets"]))
        targets_bytes = self._file("%d.targets.json" % self.versions["targets"])
        if "snapshot" in roles:
            self.versions["snapshot"] += 1
            self.write_metadata("%d.snapshot.json" % self.versions["snapshot"],
                                self.sign(self.snapshot_signed(targets_bytes),
                                          self.keys["snapshot"]))
        snapshot_bytes = self._file("%d.snapshot.json" % self.versions["snapshot"])
        if "timestamp" in roles:
            self.versions["timestamp"] += 1
            self.write_metadata("timestamp.json",
                                self.sign(self.timestamp_signed(snapshot_bytes),
                                          self.keys["timestamp"]))

    def info(self):
        return {
            "dir": self.dir, "versions": self.versions, "expires": self.expires,
            "trusted_root": os.path.join(self.metadata_dir, "1.root.json"),
            "root": os.path.join(self.metadata_dir, "%d.root.json" % self.versions["root"]),
            "targets": {n: dict(v, path=self.target_path(n)) for n, v in self.targets.items()},
        }

    def target_path(self, name):
        folder, _, base = name.rpartition("/")
        return os.path.join(self.targets_dir, folder,
                            self.targets[name]["hashes"]["sha256"] + "." + base)


def _pairs(items):
    out = {}
    for item in items or []:
        role, _, n = item.partition("=")
        if role not in ROLES or not n.isdigit():
            raise SystemExit("bad ROLE=N: " + item)
        out[role] = int(n)
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description="Build and edit a TUF repository for tests")
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("init")
    c.add_argument("--dir", required=True)
    c.add_argument("--expires")
    c.add_argument("--threshold", action="append")
    c.add_argument("--keys", action="append")
    c = sub.add_parser("add-target")
    c.add_argument("--dir", required=True)
    c.add_argument("--name", required=True)
    c.add_argument("--file", required=True)
    c.add_argument("--publish", action="store_true")
    c = sub.add_parser("remove-target")
    c.add_argument("--dir", required=True)
    c.add_argument("--name", required=True)
    c.add_argument("--publish", action="store_true")
    c = sub.add_parser("publish")
    c.add_argument("--dir", required=True)
    c.add_argument("--roles", default="targets,snapshot,timestamp")
    c = sub.add_parser("rotate-root")
    c.add_argument("--dir", required=True)
    c.add_argument("--new-keys", default="root")
    c.add_argument("--expires")
    c = sub.add_parser("set-expires")
    c.add_argument("--dir", required=True)
    c.add_argument("--role", required=True, choices=ROLES)
    c.add_argument("--expires", required=True)
    c = sub.add_parser("info")
    c.add_argument("--dir", required=True)
    a = p.parse_args(argv)

    if a.command == "init":
        repo = Repo(a.dir).init(a.expires, _pairs(a.threshold), _pairs(a.keys))
    else:
        repo = Repo.open(a.dir)
    if a.command == "add-target":
        with open(a.file, "rb") as f:
            repo.add_target(a.name, f.read())
        if a.publish:
            repo.publish()
    elif a.command == "remove-target":
        repo.remove_target(a.name)
        if a.publish:
            repo.publish()
    elif a.command == "publish":
        repo.publish([r for r in a.roles.split(",") if r])
    elif a.command == "rotate-root":
        repo.rotate_root([r for r in a.new_keys.split(",") if r], a.expires)
    elif a.command == "set-expires":
        repo.expires[a.role] = expires_text(a.expires)
    elif a.command == "info":
        json.dump(repo.info(), sys.stdout, indent=1, sort_keys=True)
        sys.stdout.write("\n")
    repo.save()


if __name__ == "__main__":
    main()
