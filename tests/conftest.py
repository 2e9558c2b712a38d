"""Shared fixtures: subprocess runner for load-time behaviour."""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OFFLINE = os.path.join(ROOT, "offline")


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter (same sys.path) and returns the result."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)  # None unsets the variable
        else:
            full_env[name] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


@pytest.fixture
def run_py():
    return run_python


# ---------------------------------------------------------------------------
# Local S3 endpoint (moto's threaded server on 127.0.0.1, offline/s3_local.py).
# Modules create their S3 client when imported, and test modules are imported at
# collection time, so the server starts and the AWS_* environment points at it
# before collection; subprocesses of run_python inherit that environment.
# ---------------------------------------------------------------------------
if OFFLINE not in sys.path:
    sys.path.insert(0, OFFLINE)


def pytest_configure(config):
    from s3_local import start_local_s3

    start_local_s3()


def pytest_unconfigure(config):
    from s3_local import stop_local_s3

    stop_local_s3()


@pytest.fixture(scope="session")
def s3_endpoint():
    """The session's local S3 server: .url, .client (boto3), .create_bucket(name).
    KELVANE_S3_BACKEND=seaweedfs runs the tests against a real S3-compatible
    server instead of moto; they skip when that server is not installed."""
    import s3_local

    server = s3_local.start_local_s3()
    if s3_local.unavailable:
        pytest.skip(s3_local.unavailable)
    return server


@pytest.fixture
def s3(s3_endpoint):
    """The local S3 server, emptied of all buckets and objects before the test."""
    s3_endpoint.reset()
    return s3_endpoint


# ---------------------------------------------------------------------------
# Offline query service (offline/bql) and its reference data.  The modules that
# use the service create it when imported, so offline/ must be on sys.path
# before collection; the service reads the folder named by KELVANE_OFFLINE_DATA
# on every request, so the fixture below may set it later.
# ---------------------------------------------------------------------------
if OFFLINE not in sys.path:
    sys.path.insert(0, OFFLINE)

OFFLINE_DATA_ENV = "KELVANE_OFFLINE_DATA"


@pytest.fixture(scope="session")
def offline_data(tmp_path_factory):
    """A generated reference-data folder (2022 to 2024), named in KELVANE_OFFLINE_DATA
    for the whole session (subprocesses of run_python inherit it)."""
    from make_reference_data import write_reference_data

    folder = write_reference_data(str(tmp_path_factory.mktemp("offline_data")), years=(2022, 2024))
    previous = os.environ.get(OFFLINE_DATA_ENV)
    os.environ[OFFLINE_DATA_ENV] = folder
    yield folder
    if previous is None:
        os.environ.pop(OFFLINE_DATA_ENV, None)
    else:
        os.environ[OFFLINE_DATA_ENV] = previous
