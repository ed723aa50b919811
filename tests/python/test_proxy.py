"""ProxyMatcher / ProxyIntercept: the Python surface, the environment, and
agreement with urllib's proxy handling where the two agree by design."""

import base64
import inspect
import json
import os
import random
import subprocess
import sys
import threading
import urllib.request

import pytest

from velmora._velmora import ProxyIntercept, ProxyMatcher

PROXY_VARS = ("ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
              "NO_PROXY", "no_proxy", "REQUEST_METHOD")


def bypassed(no, url):
    return ProxyMatcher.from_parts(all="http://p:1", no=no).intercept(url) is None


# --- the Python surface -----------------------------------------------------

def test_http_proxy_with_percent_encoded_credentials():
    m = ProxyMatcher.from_parts(http="http://user:p%40ss%3Aw@proxy:3128/path?q")
    p = m.intercept("http://example.com/x")
    assert type(p) is ProxyIntercept
    assert p.uri == "http://proxy:3128/"
    assert repr(p) == 'ProxyIntercept(uri="http://proxy:3128/")'
    assert p.basic_auth() == "Basic " + base64.b64encode(b"user:p@ss:w").decode()
    assert p.raw_auth() is None
    assert m.intercept("https://example.com/") is None
    # Each call hands out a new object.
    assert m.intercept("http://example.com/") is not p


def test_socks_proxy_credentials_are_raw():
    m = ProxyMatcher.from_parts(all="socks5h://alice@socks:1080")
    for url in ("http://a/", "https://b/"):
        p = m.intercept(url)
        assert p.uri == "socks5h://socks:1080/"
        assert p.raw_auth() == ("alice", "")
        assert p.basic_auth() is None
    p = ProxyMatcher.from_parts(all="socks4a://u%C3%A9:%FFpw@s").intercept("http://x/")
    assert p.raw_auth() == ("u\u00e9", "\ufffdpw")
    assert ProxyMatcher.from_parts(all="socks5://s:1").intercept("http://x/").raw_auth() is None


def test_scheme_specific_settings_override_all():
    m = ProxyMatcher.from_parts(all="http://all:1", https="https://sec:2", http="ftp://unusable")
    assert m.intercept("http://x/").uri == "http://all:1/"
    assert m.intercept("https://x/").uri == "https://sec:2/"
    # No scheme means http; anything that is not a proxy URL means no proxy.
    assert ProxyMatcher.from_parts(http="proxy:3128").intercept("http://x/").uri == "http://proxy:3128/"
    for bad in ("", "ftp://p:21", "proxy:3128/path", "http://a@b@c", "not a url", "http://[::1"):
        assert ProxyMatcher.from_parts(all=bad).intercept("http://x/") is None, bad


def test_destinations_that_never_get_a_proxy():
    m = ProxyMatcher.from_parts(all="http://p:1")
    for url in ("ws://x/", "wss://x/", "ftp://x/", "x:80", "/path", "*", "", "no url", "http://\ud800/"):
        assert m.intercept(url) is None, url
    assert bypassed("10.0.0.0/8, ::1", "http://[::1]:8080/")
    assert not bypassed("10.0.0.0/8, ::1", "http://11.0.0.1/")
    assert bypassed("*", "http://[fe80::1]/")


def test_argument_errors_and_frozen_objects():
    with pytest.raises(TypeError, match="cannot create"):
        ProxyMatcher()
    with pytest.raises(TypeError, match="cannot create"):
        ProxyIntercept()
    for kw in ("all", "http", "https", "no"):
        with pytest.raises(TypeError, match=f"'{kw}'"):
            ProxyMatcher.from_parts(**{kw: b"http://p:1"})
    with pytest.raises(TypeError):
        ProxyMatcher.from_parts("http://p:1")
    with pytest.raises(TypeError):
        ProxyMatcher.from_parts(ftp="x")
    m = ProxyMatcher.from_parts(all="http://p:1")
    with pytest.raises(TypeError, match="'url'"):
        m.intercept(b"http://x/")
    p = m.intercept("http://x/")
    with pytest.raises(AttributeError):
        p.uri = "http://evil/"
    with pytest.raises(AttributeError):
        m.extra = 1
    assert str(inspect.signature(ProxyMatcher.from_parts)) == "(*, all=None, http=None, https=None, no=None)"
    assert str(inspect.signature(ProxyMatcher.from_env)) == "()"
    assert ProxyMatcher.__module__ == "velmora._velmora"


def test_shared_between_threads():
    m = ProxyMatcher.from_parts(all="http://u:p@p:1", no=",".join(f"h{i}.example" for i in range(20)))
    seen = []

    def worker():
        got = [m.intercept(f"http://x{i}.org/") for i in range(2000)]
        seen.append({(p.uri, p.basic_auth()) for p in got})

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [{("http://p:1/", "Basic dTpw")}] * 4


# --- the environment (each case in a fresh interpreter) ---------------------

PROBE = """
import json
from velmora._velmora import ProxyMatcher
m = ProxyMatcher.from_env()
out = {}
for url in ("http://x.example/", "https://x.example/", "http://skip.example/"):
    p = m.intercept(url)
    out[url] = None if p is None else [p.uri, p.basic_auth(), p.raw_auth()]
print(json.dumps(out))
"""


def run_env(env):
    base = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    base.update(env)
    r = subprocess.run([sys.executable, "-c", PROBE], env=base, capture_output=True, check=True)
    out = json.loads(r.stdout)
    return {k: v and v[0] for k, v in out.items()}, out


def test_env_upper_case_wins():
    got, _ = run_env({"http_proxy": "http://lower:1"})
    assert got["http://x.example/"] == "http://lower:1/"
    got, _ = run_env({"http_proxy": "http://lower:1", "HTTP_PROXY": "http://upper:2"})
    assert got["http://x.example/"] == "http://upper:2/"
    got, _ = run_env({"no_proxy": "x.example", "NO_PROXY": "skip.example", "ALL_PROXY": "http://a:1"})
    assert got == {"http://x.example/": "http://a:1/", "https://x.example/": "http://a:1/",
                   "http://skip.example/": None}


def test_env_invalid_utf8_falls_back_to_lower_case():
    got, _ = run_env({b"HTTPS_PROXY": b"http://bad\xff:1", b"https_proxy": b"socks5://u@good:2"})
    assert got["https://x.example/"] == "socks5://good:2/"


def test_env_cgi_guard():
    env = {"HTTP_PROXY": "http://injected:1", "ALL_PROXY": "http://all:1", "https_proxy": "http://s:1"}
    assert all(v is None for v in run_env({**env, "REQUEST_METHOD": ""})[0].values())
    assert all(v is None for v in run_env({**env, "REQUEST_METHOD": "GET"})[0].values())
    assert run_env(env)[0]["http://x.example/"] == "http://injected:1/"


def test_env_read_at_call_time(monkeypatch):
    for v in PROXY_VARS:
        monkeypatch.delenv(v, raising=False)
    assert ProxyMatcher.from_env().intercept("http://x/") is None
    monkeypatch.setenv("HTTP_PROXY", "http://now:1")
    assert ProxyMatcher.from_env().intercept("http://x/").uri == "http://now:1/"


# --- agreement with urllib --------------------------------------------------

def gen_cases(seed, count):
    """Hosts and NO_PROXY lists of plain names: the ground where both agree."""
    rnd = random.Random(seed)
    labels = ["a", "b", "ex", "example", "com", "intranet", "local", "x-y", "A", "COM", "0", "10"]

    def name():
        return ".".join(rnd.choice(labels) for _ in range(rnd.randint(1, 3)))

    def entry():
        d = name()
        r = rnd.random()
        if r < 0.25:
            d = "." + d
        elif r < 0.3:
            d += "."
        return d

    for _ in range(count):
        no = ",".join(rnd.choice(["", " "]) + entry() for _ in range(rnd.randint(0, 4)))
        if rnd.random() < 0.03:
            no = "*"
        host = name() + ("." if rnd.random() < 0.05 else "")
        yield no, host, rnd.choice(["", ":8080"])


def test_bypass_agrees_with_urllib():
    checked = 0
    for no, host, port in gen_cases(1234, 4000):
        expected = bool(urllib.request.proxy_bypass_environment(host + port, {"no": no}))
        assert bypassed(no, f"http://{host}{port}/") == expected, (no, host + port)
        checked += expected
    assert checked > 300  # the generator reaches both outcomes


URLLIB_PROBE = "import json, urllib.request as u; print(json.dumps(u.getproxies_environment()))"


@pytest.mark.parametrize("env", [
    {"HTTP_PROXY": "http://proxy:3128"},
    {"https_proxy": "http://secure:8443"},
    {"HTTP_PROXY": "http://a:1", "HTTPS_PROXY": "https://b:2"},
    {"http_proxy": "socks5://s:1080"},
])
def test_env_selection_agrees_with_urllib(env):
    base = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    base.update(env)
    theirs = json.loads(subprocess.run([sys.executable, "-c", URLLIB_PROBE], env=base,
                                       capture_output=True, check=True).stdout)
    ours, _ = run_env(env)
    for scheme in ("http", "https"):
        want = theirs.get(scheme)
        assert ours[f"{scheme}://x.example/"] == (want and want + "/"), scheme


# Deliberate differences from urllib (destination host[:port], NO_PROXY,
# urllib bypasses, we bypass):
#   entries with a port never match ........ intranet:8080 vs intranet:8080
#   networks are understood ................ 10.1.2.3 vs 10.0.0.0/8
#   IPv6 entries are unbracketed addresses . [::1] vs ::1 and vs [::1]
#   address hosts only match address entries 10.1.2.3 vs 1.2.3
#   "*" is an entry like any other, trimmed  x.org vs "*, a" and "* "
# In the environment: upper case wins (urllib: lower case); a set but empty
# variable still counts; under CGI nothing is read (urllib drops only
# HTTP_PROXY).
DIFFERENCES = [
    ("intranet:8080", "intranet:8080", True, False),
    ("10.0.0.0/8", "10.1.2.3", False, True),
    ("::1", "[::1]:8080", False, True),
    ("[::1]", "[::1]", True, False),
    ("1.2.3", "10.1.2.3", True, False),
    ("*, a", "x.org", False, True),
    ("* ", "x.org", False, True),
]


@pytest.mark.parametrize("no,host,theirs,ours", DIFFERENCES)
def test_deliberate_differences_from_urllib(no, host, theirs, ours):
    assert bool(urllib.request.proxy_bypass_environment(host, {"no": no})) == theirs
    assert bypassed(no, f"http://{host}/") == ours


def test_the_callers_proxy_does_not_reach_the_tests():
    # tools/dev test runs this suite with proxy variables of its own set; the
    # suite's harness removes them, as it does a developer's.
    assert not [k for k in os.environ if k.lower().endswith("_proxy") or k == "REQUEST_METHOD"]
    assert ProxyMatcher.from_env().intercept("http://x.example/") is None
