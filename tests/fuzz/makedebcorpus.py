#!/usr/bin/env python3
"""Writes the seed packages of the package reader's fuzz target into corpus/debpackage.

"ok-*" are small real packages that unpack: dpkg-deb builds the compressed ones; the
uncompressed one (whose tar dpkg-deb pads to 20 KiB) and the bzip2 one (which dpkg-deb only
reads) are put together here; "bad-*" are damaged or hostile
ones that the reader must refuse. tst_debpackageextractor unpacks every one of them and checks
which way it goes. Run it again (it needs dpkg-deb) only to change the seeds.
"""

import bz2
import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus", "debpackage")
MTIME = 1700000000


def ar_member(name, data):
    header = (name.encode().ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6)
              + b"100644".ljust(8) + str(len(data)).encode().ljust(10) + b"`\n")
    return header + data + (b"\n" if len(data) % 2 else b"")


def tar_of(members):
    """members: TarInfo and file contents (None for no data), in order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for info, data in members:
            info.mtime = MTIME
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    # Without the padding to tarfile's 10 KiB records: the members and the end marker only.
    whole = out.getvalue()
    end = len(whole)
    while end >= 512 and whole[end - 512:end] == bytes(512):
        end -= 512
    return whole[:end] + bytes(1024)


def entry(name, kind=tarfile.REGTYPE, data=None, link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = len(data) if data is not None else 0
    return info, data


def package(data_name, data, version=b"2.0\n", extra=()):
    control = tar_of([entry("./control", data=b"Package: tool\nVersion: 1.0\n")])
    members = [ar_member("debian-binary", version), ar_member("control.tar", control),
               ar_member(data_name, data)]
    members.extend(ar_member(name, body) for name, body in extra)
    return b"!<arch>\n" + b"".join(members)


def build_real(folder, compression):
    tree = os.path.join(folder, "tree-" + compression)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "sbin"))
    os.makedirs(os.path.join(tree, "usr", "bin"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as control:
        control.write("Package: tool\nVersion: 1.0\nArchitecture: amd64\n"
                      "Maintainer: Test <t@example.org>\nDescription: seed package\n")
    tool = os.path.join(tree, "usr", "sbin", "tool")
    with open(tool, "w") as script:
        script.write("#!/bin/sh\necho tool\n")
    os.chmod(tool, 0o755)
    os.symlink("../sbin/tool", os.path.join(tree, "usr", "bin", "tool"))
    output = os.path.join(folder, compression + ".deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", tree, output],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH=str(MTIME)))
    with open(output, "rb") as built:
        return built.read()


def main():
    os.makedirs(CORPUS, exist_ok=True)
    seeds = {}
    with tempfile.TemporaryDirectory() as folder:
        for compression in ("gzip", "xz", "zstd"):
            seeds["ok-" + compression + ".deb"] = build_real(folder, compression)
    files = [entry("./usr/", tarfile.DIRTYPE, mode=0o755),
             entry("./usr/sbin/tool", data=b"#!/bin/sh\necho tool\n", mode=0o755)]
    seeds["ok-none.deb"] = package("data.tar", tar_of(files))
    seeds["ok-bzip2.deb"] = package("data.tar.bz2", bz2.compress(tar_of(files)))

    real = seeds["ok-xz.deb"]
    seeds["bad-truncated.deb"] = real[: len(real) // 2]
    # The data member's size in its ar header says more than the file holds.
    data_header = real.index(b"data.tar.xz")
    seeds["bad-ar-size.deb"] = real[: data_header + 48] + b"99999999".ljust(10) + real[data_header + 58:]
    seeds["bad-parent-step.deb"] = package("data.tar", tar_of([entry("./usr/../../escape", data=b"x")]))
    seeds["bad-absolute.deb"] = package("data.tar", tar_of([entry("/etc/absolute", data=b"x")]))
    seeds["bad-link-out.deb"] = package(
        "data.tar", tar_of([entry("./lib", tarfile.SYMTYPE, link="../../etc", mode=0o777)]))
    seeds["bad-hard-link-out.deb"] = package(
        "data.tar", tar_of([entry("./x", tarfile.LNKTYPE, link="../outside/secret")]))
    device = entry("./dev/null", tarfile.CHRTYPE, mode=0o666)
    device[0].devmajor, device[0].devminor = 1, 3
    seeds["bad-device.deb"] = package("data.tar.gz", gzip.compress(tar_of([device]), mtime=0))
    # A member whose header claims 3 GiB, more than a tool may take, followed by a few bytes.
    oversized, _ = entry("./usr/sbin/huge")
    oversized.size = 3 << 30
    oversized.mtime = MTIME
    head = oversized.tobuf(tarfile.GNU_FORMAT, tarfile.ENCODING, "surrogateescape")
    seeds["bad-oversized.deb"] = package("data.tar", head + b"x" * 512 + b"\0" * 1024)
    seeds["bad-two-data.deb"] = package(
        "data.tar", tar_of(files), extra=[("data.tar.gz", gzip.compress(tar_of(files), mtime=0))])
    seeds["bad-format-3.deb"] = package("data.tar", tar_of(files), version=b"3.0\n")

    for name, data in sorted(seeds.items()):
        with open(os.path.join(CORPUS, name), "wb") as seed:
            seed.write(data)
        print(f"{name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
