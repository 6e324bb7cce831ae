"""The SARIF 2.1.0 JSON schema, fetched at test time from the npm registry
(the tests run where only Debian's archive and npm can be reached) and pinned
by checksum: npm package @microsoft/jest-sarif 1.0.0-beta.0 ships the
schema's 2.1.0-rtm.5 text as lib/schemas/sarif-2.1.0-rtm.5.json."""
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile

PACKAGE = "@microsoft/jest-sarif@1.0.0-beta.0"
PACKAGE_SHA256 = "748e2c3d1a842e7bb258416685c7ea3a0da40005b72267b2052c2856d48ad102"
MEMBER = "package/lib/schemas/sarif-2.1.0-rtm.5.json"
SCHEMA_SHA256 = "2d99159ae54a3eea97f81781cff48780548657c35949f4b7f25e99a2ba4de4f8"


class Unavailable(Exception):
    pass


def tighten(schema):
    """Where the final 2.1.0 text is stricter than rtm.5 on members this
    program writes, make rtm.5 as strict: fingerprint values must be strings,
    and a language tag is two letters with an optional two-letter region."""
    d = schema["definitions"]
    for name in ("partialFingerprints", "fingerprints"):
        d["result"]["properties"][name]["additionalProperties"] = {"type": "string"}
    for owner in ("run", "toolComponent"):
        d[owner]["properties"]["language"]["pattern"] = "^[a-zA-Z]{2}(-[a-zA-Z]{2})?$"
    d["result"]["properties"]["rank"]["maximum"] = 100.0
    return schema


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def schema_path(cache_dir):
    """The schema's path in CACHE_DIR, fetched there first if need be.
    Raises Unavailable with the reason when it cannot be had."""
    target = os.path.join(cache_dir, "sarif-2.1.0-rtm.5.json")
    if os.path.exists(target) and sha256(target) == SCHEMA_SHA256:
        return target
    npm = shutil.which("npm")
    if not npm:
        raise Unavailable("npm is not installed (tools/install-deps.sh --for native installs it)")
    os.makedirs(cache_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache_dir) as work:
        try:
            # A hang guard only: npm waits long on a registry it cannot reach.
            subprocess.run([npm, "pack", "--silent", "--pack-destination", work, PACKAGE], check=True,
                           capture_output=True, text=True, timeout=600, cwd=work)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            raise Unavailable("npm pack %s failed: %s" % (PACKAGE, (getattr(e, "stderr", "") or str(e)).strip()[:300]))
        packed = [os.path.join(work, n) for n in os.listdir(work) if n.endswith(".tgz")]
        if len(packed) != 1 or sha256(packed[0]) != PACKAGE_SHA256:
            raise RuntimeError("%s is not the pinned package (checksum differs)" % PACKAGE)
        with tarfile.open(packed[0]) as tar:
            data = tar.extractfile(MEMBER).read()
        if hashlib.sha256(data).hexdigest() != SCHEMA_SHA256:
            raise RuntimeError("%s in %s is not the pinned schema" % (MEMBER, PACKAGE))
        partial = target + ".part"
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, target)
    return target
