"""What log[] checks send: line ends, long lines, encodings, maxlines, skip
mode and patterns, global regular expressions among them. One agent follows
every case's file at once; each test looks at its own check's values."""
import dataclasses

import pytest

from active_helpers import active_agent, append_lines, log_key
from active_server import ActiveServer, check, regexp

# Every test here looks at the one run of the module's fixture.
pytestmark = pytest.mark.xdist_group("active-logs")


@dataclasses.dataclass
class Case:
    content: bytes
    params: tuple = ()              # parameters after the file name
    lines: list = None              # the values expected, in order
    positions: list = None          # their "lastlogsize", when the case is about them
    lastlogsize: int = 0            # the position the server hands out
    min_passes: int = 1             # the least number of evaluations the lines need
    appended: list = None           # lines written once the agent has read the file


def numbered_text(count):
    return "".join(f"{n}\n" for n in range(1, count + 1)).encode()


REGEX_LINES = ["disk full on /var", "DISK error", "test disk", "network down", "fail here",
               "café au lait", "clef 𝄞 sol"]
REGEX_TEXT = "".join(line + "\n" for line in REGEX_LINES).encode()


def only(*indexes):
    return [REGEX_LINES[i] for i in indexes]


# Global regular expressions of the check list; the server escapes é and 𝄞
# (a surrogate pair) as \u sequences, as JSON encoders do.
REGEXPS = [
    regexp("contains", "disk", 0),
    regexp("contains_any", "error,fail", 1, ",", case_sensitive=0),
    regexp("not_contains", "DISK", 2, case_sensitive=0),
    regexp("matches", "^(net|fail)", 3),
    regexp("not_matches", "[a-z]+ (down|here)$", 4),
    regexp("all_of", "disk", 0, case_sensitive=0),
    regexp("all_of", "test", 2),
    regexp("accents", "café|𝄞", 1, "|"),
    regexp("bad_matches", "(", 3),
    regexp("bad_not_matches", "(", 4),
]

CASES = {
    "lf": Case(b"x\ny\nz\n", lines=["x", "y", "z"], positions=[2, 4, 6]),
    "crlf-and-blanks": Case(b"one\r\ntwo   \r\n\r\nlast", lines=["one", "two", "", "last"],
                            positions=[5, 13, 15, 19]),
    # The CR is the last byte of the first 65536-byte read, its LF the first of the next.
    "crlf-split-by-read": Case(b"a" * 65535 + b"\r\nnext\r\n", lines=["a" * 65535, "next"]),
    "line-of-70000": Case(b"b" * 70000 + b"\n", lines=["b" * 65536, "b" * 4464], positions=[65536, 70001]),
    # A trailing half character is left for later.
    "utf-16le": Case("é1\nzwei\r\n".encode("utf-16-le") + b"b", ("", "UTF-16LE"), lines=["é1", "zwei"],
                     positions=[6, 18]),
    "utf-32be": Case("ü\ndrei\n".encode("utf-32-be"), ("", "utf-32be"), lines=["ü", "drei"], positions=[8, 28]),
    "maxlines-1": Case(numbered_text(3), ("", "", "1"), lines=["1", "2", "3"], min_passes=3),
    "maxlines-1000": Case(numbered_text(2500), ("", "", "1000"), lines=[str(n) for n in range(1, 2501)],
                          min_passes=3),
    "skip-new-check": Case(b"old1\nold2\n", ("", "", "", "skip"), lines=["new1"], appended=["new1"]),
    "skip-known-check": Case(b"old1\nold2\nold3\n", ("", "", "", "skip"), lines=["old2", "old3"], lastlogsize=5),
    "pattern": Case(REGEX_TEXT, ('"^(DISK|net)"',), lines=only(1, 3)),
    "pattern-not-compiling": Case(REGEX_TEXT, ('"("',), lines=[]),
    "@contains": Case(REGEX_TEXT, ("@contains",), lines=only(0, 2)),
    "@contains_any": Case(REGEX_TEXT, ("@contains_any",), lines=only(1, 4)),
    "@not_contains": Case(REGEX_TEXT, ("@not_contains",), lines=only(3, 4, 5, 6)),
    "@matches": Case(REGEX_TEXT, ("@matches",), lines=only(3, 4)),
    "@not_matches": Case(REGEX_TEXT, ("@not_matches",), lines=only(0, 1, 2, 5, 6)),
    "@all_of": Case(REGEX_TEXT, ("@all_of",), lines=only(0, 1)),
    "@accents": Case(REGEX_TEXT, ("@accents",), lines=only(5, 6)),
    "@bad_matches": Case(REGEX_TEXT, ("@bad_matches",), lines=[]),
    "@bad_not_matches": Case(REGEX_TEXT, ("@bad_not_matches",), lines=REGEX_LINES),
    "@unknown_name": Case(REGEX_TEXT, ("@unknown_name",), lines=[]),
}


@pytest.fixture(scope="module")
def followed(tmp_path_factory):
    """Runs one agent over every case and returns {case name: its values}."""
    tmp_path = tmp_path_factory.mktemp("logs")
    keys = {}
    for i, (name, case) in enumerate(CASES.items()):
        path = tmp_path / f"case{i}.log"
        path.write_bytes(case.content)
        keys[name] = (log_key(path, *case.params), path)
    # The skip checks come first: once anything is uploaded, they have read.
    order = sorted(CASES, key=lambda name: CASES[name].appended is None)
    # agent.ping keeps uploads coming, so the end of the wait below is seen.
    checks = [check(keys[name][0], lastlogsize=CASES[name].lastlogsize) for name in order] + [check("agent.ping")]
    complete = lambda s: all(len(s.values(keys[n][0])) >= len(CASES[n].lines) for n in CASES)
    with ActiveServer(checks=checks, regexps=REGEXPS) as server, \
            active_agent(tmp_path, server, BufferSize=5000, BufferSend=1) as agent:
        assert server.wait(lambda s: s.values(), 15), agent.log()
        for name, case in CASES.items():
            if case.appended:
                append_lines(keys[name][1], case.appended)
        assert server.wait(complete, 30), agent.log()
        # Two more uploads show that nothing more was on its way.
        uploads = len(server.uploads())
        assert server.wait(lambda s: len(s.uploads()) > uploads + 1, 10), agent.log()
    return {name: server.values(keys[name][0]) for name in CASES}


@pytest.mark.parametrize("name", CASES)
def test_log_lines(followed, name):
    case, values = CASES[name], followed[name]
    assert [v["value"] for v in values] == case.lines
    if case.positions is not None:
        assert [v["lastlogsize"] for v in values] == case.positions
    if case.min_passes > 1:
        # Each pass stores its lines at once; passes are a delay apart.
        assert values[-1]["clock"] - values[0]["clock"] >= case.min_passes - 1
