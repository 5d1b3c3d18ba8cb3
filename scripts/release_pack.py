#!/usr/bin/env python3
"""The release's archives, byte for byte the same from the same inputs:
entries in name order, every time stamp SOURCE_DATE_EPOCH (the commit's
time), fixed permissions, no extra fields.

    release_pack.py zip OUT.zip FOLDER        the folder, under its own name
    release_pack.py sums FOLDER               writes FOLDER/SHA256SUMS
    release_pack.py wheel OUTDIR PROJECT ENGINE_EXE SIMDRIVER_DLL SIMDRIVER_CONF VERSION LICENSE

The wheel is written here rather than by a build back end: the standard
library is all it needs (no setuptools or wheel package, no index), and its
bytes depend on its inputs only. It holds the package under PROJECT/src, the
engine as varnholt_engine/bin/engine.exe, the simulated driver as
varnholt_engine/bin/simdriver.dll with its example devices as
varnholt_engine/simdriver.conf, and the metadata of PROJECT/pyproject.toml.
"""
import base64
import hashlib
import os
import sys
import time
import tomllib
import zipfile


def epoch() -> tuple:
    seconds = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # A zip cannot say a time before 1980.
    return time.gmtime(max(seconds, 315532800))[:6]


def files_under(folder: str) -> list:
    out = []
    for base, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not d.endswith(".egg-info"))
        for name in files:
            if name.endswith(".pyc"):
                continue
            out.append(os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/"))
    return sorted(out)


def write_zip(out: str, entries: list) -> None:
    """entries: (name in the archive, bytes, executable)."""
    stamp = epoch()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data, executable in sorted(entries, key=lambda e: e[0]):
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            z.writestr(info, data)


def folder_entries(folder: str, prefix: str) -> list:
    entries = []
    for rel in files_under(folder):
        path = os.path.join(folder, rel)
        with open(path, "rb") as f:
            entries.append((prefix + rel, f.read(), os.access(path, os.X_OK)))
    return entries


def cmd_zip(out: str, folder: str) -> None:
    write_zip(out, folder_entries(folder, os.path.basename(os.path.normpath(folder)) + "/"))


def cmd_sums(folder: str) -> None:
    lines = []
    for rel in files_under(folder):
        if rel == "SHA256SUMS":
            continue
        with open(os.path.join(folder, rel), "rb") as f:
            lines.append(f"{hashlib.sha256(f.read()).hexdigest()}  {rel}\n")
    with open(os.path.join(folder, "SHA256SUMS"), "w", newline="\n") as f:
        f.writelines(lines)


def record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def cmd_wheel(outdir: str, project: str, engine_exe: str, simdriver_dll: str, simdriver_conf: str,
              version: str, licence: str) -> None:
    with open(os.path.join(project, "pyproject.toml"), "rb") as f:
        meta = tomllib.load(f)["project"]
    name = meta["name"]
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info/"
    entries = folder_entries(os.path.join(project, "src"), "")
    for name, path in (("bin/engine.exe", engine_exe), ("bin/simdriver.dll", simdriver_dll),
                       ("simdriver.conf", simdriver_conf)):
        with open(path, "rb") as f:
            entries.append(("varnholt_engine/" + name, f.read(), False))
    with open(os.path.join(project, meta.get("readme", "README.md")), encoding="utf-8") as f:
        readme = f.read()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
             f"Summary: {meta['description']}", "License-File: LICENSE"]
    lines += [f"Classifier: {c}" for c in meta.get("classifiers", [])]
    if "requires-python" in meta:
        lines.append(f"Requires-Python: {meta['requires-python']}")
    lines.append("Description-Content-Type: text/markdown")
    metadata = "\n".join(lines) + "\n\n" + readme
    wheel = ("Wheel-Version: 1.0\nGenerator: varnholt-release\nRoot-Is-Purelib: true\n"
             "Tag: py3-none-any\n")
    with open(licence, "rb") as f:
        entries.append((info + "LICENSE", f.read(), False))
    entries.append((info + "METADATA", metadata.encode("utf-8"), False))
    entries.append((info + "WHEEL", wheel.encode(), False))
    entries.sort(key=lambda e: e[0])
    record = "".join(f"{n},{record_hash(d)},{len(d)}\n" for n, d, _ in entries)
    record += f"{info}RECORD,,\n"
    entries.append((info + "RECORD", record.encode(), False))
    write_zip(os.path.join(outdir, f"{dist}-{version}-py3-none-any.whl"), entries)


def main(argv: list) -> int:
    commands = {"zip": (cmd_zip, 2), "sums": (cmd_sums, 1), "wheel": (cmd_wheel, 7)}
    if not argv or argv[0] not in commands or len(argv) - 1 != commands[argv[0]][1]:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    fn, _ = commands[argv[0]]
    fn(*argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
