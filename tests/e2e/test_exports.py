"""libquibcore.so exports the plug-in ABI and nothing else: every dynamic
symbol it defines is a name include/quib declares with QUIB_API, and every
such name is there for a plug-in to bind to."""

import re
import subprocess

import pytest

from conftest import BUILD, ROOT

HEADERS = sorted((ROOT / "include" / "quib").glob("*.h*"))
LIBRARY = BUILD / "libquibcore.so"


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declared_name(statement):
    """The function or variable one QUIB_API declaration names."""
    head = statement.split("(", 1)[0] if "(" in statement else statement
    head = re.split(r"[\[=;]", head, 1)[0]
    names = re.findall(r"[A-Za-z_]\w*", head)
    return names[-1] if names else None


def abi_names():
    names = set()
    for header in HEADERS:
        text = strip_comments(header.read_text())
        for m in re.finditer(r"(\b(?:class|struct)\s+)?\bQUIB_API\b([^;{]*)[;{]", text):
            if m.group(1):
                continue   # the C++ lock holders: inline only, nothing to export
            name = declared_name(m.group(2))
            if name:
                names.add(name)
    return names


# The address sanitizer adds one ODR indicator per exported variable.
ASAN_INDICATOR = "__odr_asan."


def exported_names():
    out = subprocess.run(["nm", "-D", "--defined-only", str(LIBRARY)], check=True,
                         capture_output=True, text=True).stdout
    names = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    return {n[len(ASAN_INDICATOR):] if n.startswith(ASAN_INDICATOR) else n for n in names}


@pytest.fixture(scope="module")
def names():
    if not LIBRARY.exists():
        pytest.skip("no built libquibcore.so")
    return abi_names(), exported_names()


def test_headers_declare_the_abi():
    declared = abi_names()
    # A sample of each header's kind of entry, so a parser that finds
    # nothing cannot pass the checks below.
    for name in ("xmalloc", "config_lock", "my_xlog", "put_av_pair", "process_output_object",
                 "charsets", "global_sec_timer"):
        assert name in declared, name


def test_library_exports_only_declared_names(names):
    declared, exported = names
    assert sorted(exported - declared) == []


def test_every_declared_name_is_exported(names):
    declared, exported = names
    assert sorted(declared - exported) == []


def test_library_carries_its_soname():
    if not LIBRARY.exists():
        pytest.skip("no built libquibcore.so")
    out = subprocess.run(["readelf", "-d", str(LIBRARY)], check=True, capture_output=True,
                         text=True).stdout
    assert re.search(r"SONAME.*\[libquibcore\.so\.1\]", out)
