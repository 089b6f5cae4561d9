"""pytest plugin for running a peer's own test suite against quorvane
(`./dev peers`): `-p peer_plugin --peer openslide` (or tiffslide) puts the
stand-in module in place of the peer's package before the peer's tests
import it, applies the table of expected differences (expected.py) and
prints a summary of the run."""

import importlib
import ipaddress
import re
import socket
import sys

import pytest
from expected import EXPECTED, KINDS

PACKAGES = {"openslide": "openslide", "tiffslide": "tiffslide"}


def pytest_addoption(parser):
    parser.addoption("--peer", choices=sorted(PACKAGES), help="the peer whose tests run")


@pytest.hookimpl(tryfirst=True)
def pytest_load_initial_conftests(early_config, parser, args):
    peer = early_config.known_args_namespace.peer
    if peer is None:
        raise pytest.UsageError("peer_plugin needs --peer openslide or --peer tiffslide")
    # Before any conftest or test module of the peer imports its package.
    sys.modules[PACKAGES[peer]] = importlib.import_module(f"stand_in_{peer}")
    guard_network()


def guard_network():
    """The peers' fixtures may download slides; nothing leaves this machine."""
    real_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if host not in (None, "localhost") and not is_loopback(host):
            raise OSError(f"the peer runs reach no network (asked for {host!r})")
        return real_getaddrinfo(host, *args, **kwargs)

    socket.getaddrinfo = getaddrinfo


def is_loopback(host):
    try:
        return ipaddress.ip_address(host if isinstance(host, str) else host.decode()).is_loopback
    except ValueError:
        return False


def pattern(key):
    """A table key as a regular expression: `*` stands for any text."""
    return re.compile(".*".join(map(re.escape, key.split("*"))) + r"\Z")


def pytest_collection_modifyitems(config, items):
    table = EXPECTED[config.getoption("peer")]
    unused = set(table)
    patterns = {key: pattern(key) for key in table}
    for item in items:
        # The id relative to the unpacked source distribution, wherever pytest ran.
        case = item.path.relative_to(config.rootpath).as_posix()
        case += item.nodeid[item.nodeid.index("::") :]
        for key, reason in table.items():
            if not patterns[key].match(case):
                continue
            unused.discard(key)
            if reason.startswith("n/a"):
                item.add_marker(pytest.mark.skip(reason=reason))
            else:
                item.add_marker(pytest.mark.xfail(reason=reason, strict=True))
            break
    if unused:
        raise pytest.UsageError(
            "tests/peers/expected.py names cases the peer's suite no longer has: "
            + ", ".join(sorted(unused))
        )


def kind_of(reason):
    return next(kind for kind in KINDS if reason.startswith(kind))


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    stats = {
        key: [r for r in reports if getattr(r, "when", None) in ("setup", "call")]
        for key, reports in terminalreporter.stats.items()
    }
    reports = stats.get("skipped", [])
    count = {key: len(reports) for key, reports in stats.items()}
    differ = {}
    for report in stats.get("xfailed", []):
        kind = kind_of(report.wasxfail)
        differ[kind] = differ.get(kind, 0) + 1
    passed, xfailed = count.get("passed", 0), count.get("xfailed", 0)
    failed = count.get("failed", 0) + count.get("error", 0)
    ran = passed + xfailed + failed
    write = terminalreporter.write_line
    write("")
    kinds = ", ".join(f"{n} {kind}" for kind, n in sorted(differ.items()))
    deselected = len(terminalreporter.stats.get("deselected", []))
    write(
        f"peer {config.getoption('peer')}: {ran} cases ran: {passed} passed, {xfailed} "
        f"differ as expected ({kinds}), {failed} failed; {len(reports)} skipped, "
        f"{deselected} deselected by the peer's own settings"
    )
    reasons = {}
    for report in reports:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reason = reason.removeprefix("Skipped: ")
        reasons[reason] = reasons.get(reason, 0) + 1
    for reason, n in sorted(reasons.items()):
        write(f"  skipped {n}: {reason}")
