"""kelvane_data.from_s3.objstore when the S3 endpoint fails.

The local endpoint (offline/s3_local.py) answers chosen requests with an S3 error
status, drops the connection or cuts a body short (`server.faults`).  What the
caller sees is decided by the client's retries, pinned for the tests by the
environment the endpoint sets: botocore's "standard" mode, 3 attempts in all
(AWS_RETRY_MODE, AWS_MAX_ATTEMPTS).  So a fault that lasts for fewer than 3
requests is absorbed, a longer one reaches the caller as boto3's own error, and
access denied or a missing object is not retried at all.  pandas' "s3://" readers
and writers go through s3fs, which retries throttling and broken connections
again on top of botocore and translates client errors into OSError subclasses.

Backoff delays are switched off for speed; the number of requests is what the
tests pin.
"""

import gzip
import io
import os
import pickle
import re

import aiohttp
import boto3
import boto3.exceptions
import botocore.exceptions
import botocore.retries.standard
import pandas as pd
import pytest
import s3fs
import s3transfer.exceptions
from s3_local import MAX_ATTEMPTS, RETRY_MODE

from kelvane_data.from_s3 import objstore

BKT = "kv-faults"
P = "morvex_common_s3"
FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})


@pytest.fixture
def faults(s3, monkeypatch, tmp_path):
    """The endpoint's fault table, empty before and after the test, on an empty
    bucket; the working directory is a temporary one (local copies go to temp/)."""
    if not hasattr(s3, "faults"):
        pytest.skip("fault injection needs the moto endpoint (KELVANE_S3_BACKEND unset or moto)")
    s3.faults.clear()
    s3.create_bucket(BKT)
    monkeypatch.chdir(tmp_path)
    # No waiting between attempts (botocore and aiobotocore share this class).
    monkeypatch.setattr(
        botocore.retries.standard.ExponentialBackoff, "delay_amount", lambda self, context: 0.0
    )
    # Every client keeps a retry quota that failed attempts drain (500 tokens, 5 per
    # retry): fresh clients, made from the same environment as the module's own, keep
    # the number of attempts independent of the tests that ran before.
    monkeypatch.setattr(objstore, "s3_client", boto3.client("s3"))
    monkeypatch.setattr(objstore, "s3_resource", boto3.resource("s3"))
    # s3fs nests its own retry loops (5 tries each, with sleeps of 0.1 s and more);
    # two tries keep a persistent fault on an "s3://" location down to a second.
    monkeypatch.setattr(s3fs.S3FileSystem, "retries", 2)
    try:
        yield s3.faults
    finally:
        s3.faults.clear()


def put(s3, key, body):
    s3.client.put_object(Bucket=BKT, Key=key, Body=body)


def get(s3, key):
    return s3.client.get_object(Bucket=BKT, Key=key)["Body"].read()


def keys(s3):
    return sorted(o["Key"] for o in s3.client.list_objects_v2(Bucket=BKT).get("Contents", []))


def object_path(key):
    return rf"^/{BKT}/{re.escape(key)}(\?|$)"


# ---------------------------------------------------------------------------
# The operations under test: what each sets up, calls, which request the fault
# hits, and what a successful call leaves behind.
# ---------------------------------------------------------------------------


class Op:
    def __init__(self, name, method, path, setup, call, check):
        self.name, self.method, self.path = name, method, path
        self.setup, self.call, self.check = setup, call, check

    def __repr__(self):
        return self.name


def _two_objects(s3):
    put(s3, f"{P}/d/1", b"1")
    put(s3, f"{P}/d/2", b"2")


def _upload_source(s3):
    with open("source.bin", "wb") as f:
        f.write(b"\x00payload\xff")


OPS = [
    Op(
        "list",
        "GET",
        rf"^/{BKT}\?list-type=2",
        _two_objects,
        lambda: objstore.list_s3_objects("d", BKT),
        lambda s3, result: result == [f"{P}/d/1", f"{P}/d/2"],
    ),
    Op(
        "head",
        "HEAD",
        object_path(f"{P}/a.pkl"),
        lambda s3: put(s3, f"{P}/a.pkl", pickle.dumps({"v": 1})),
        lambda: objstore.s3_path_exists("a.pkl", BKT),
        lambda s3, result: result is True,
    ),
    Op(
        "download",  # download_fileobj: a head request, then the GET that fails
        "GET",
        object_path(f"{P}/a.pkl"),
        lambda s3: put(s3, f"{P}/a.pkl", pickle.dumps({"v": 1})),
        lambda: objstore.read_from_s3("a.pkl", "pickle", BKT),
        lambda s3, result: result == {"v": 1},
    ),
    Op(
        "download to a path",
        "GET",
        object_path(f"{P}/x/a.csv"),
        lambda s3: put(s3, f"{P}/x/a.csv", b"a,b\n1,2\n"),
        lambda: objstore.read_from_s3("x/a.csv", "local_file_path", BKT),
        lambda s3, result: (
            os.listdir("temp/x") == ["a.csv"] and open("temp/x/a.csv", "rb").read() == b"a,b\n1,2\n"
        ),
    ),
    Op(
        "chunked read",
        "GET",
        object_path(f"{P}/a.csv.gz"),
        lambda s3: put(s3, f"{P}/a.csv.gz", gzip.compress(FRAME.to_csv(index=False).encode())),
        lambda: objstore.read_by_chunks(BKT, f"{P}/a.csv.gz", 2),
        lambda s3, result: result.equals(FRAME),
    ),
    Op(
        "upload",  # upload_fileobj
        "PUT",
        object_path(f"{P}/w.pkl"),
        lambda s3: None,
        lambda: objstore.write_to_s3({"v": 2}, "w.pkl", "pickle", bucket=BKT),
        lambda s3, result: pickle.loads(get(s3, f"{P}/w.pkl")) == {"v": 2},
    ),
    Op(
        "upload a file",  # upload_file
        "PUT",
        object_path(f"{P}/w.bin"),
        _upload_source,
        lambda: objstore.write_to_s3("source.bin", "w.bin", "local_file_path", bucket=BKT),
        lambda s3, result: get(s3, f"{P}/w.bin") == b"\x00payload\xff",
    ),
    Op(
        "batch delete",  # the collection lists the folder, then posts one batch
        "POST",
        rf"^/{BKT}\?delete",
        _two_objects,
        lambda: objstore.delete_s3_folder("d", BKT),
        lambda s3, result: keys(s3) == [],
    ),
]
OP_IDS = [op.name for op in OPS]

# name: fault table settings, the error code the caller sees (None: the connection
# error), requests made before giving up.
PERSISTENT = {
    "500": (dict(status=500, code="InternalError"), "InternalError", MAX_ATTEMPTS),
    "503 SlowDown": (dict(status=503, code="SlowDown"), "SlowDown", MAX_ATTEMPTS),
    "403": (dict(status=403, code="AccessDenied"), "AccessDenied", 1),
    "dropped connection": (dict(action="drop"), None, MAX_ATTEMPTS),
}


def test_retry_settings_come_from_the_environment(run_py):
    assert os.environ["AWS_RETRY_MODE"] == RETRY_MODE == "standard"
    assert os.environ["AWS_MAX_ATTEMPTS"] == str(MAX_ATTEMPTS) == "3"
    assert objstore.s3_client.meta.config.retries == {
        "mode": "standard",
        "total_max_attempts": 3,
    }
    result = run_py(
        """
        from kelvane_data.from_s3 import objstore
        print(objstore.s3_client.meta.config.retries)
        print(objstore.s3_resource.meta.client.meta.config.retries)
        """,
        env={"AWS_RETRY_MODE": "legacy", "AWS_MAX_ATTEMPTS": "7"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["{'total_max_attempts': 7, 'mode': 'legacy'}"] * 2


@pytest.mark.parametrize("fault", list(PERSISTENT))
@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_persistent_fault_reaches_the_caller_unchanged(s3, faults, capsys, op, fault):
    settings, code, attempts = PERSISTENT[fault]
    op.setup(s3)
    before = keys(s3)
    rule = faults.add(op.method, op.path, times=None, **settings)

    if op.name == "head" and code is not None:
        # Any client error of the head request means "no such object".
        assert op.call() is False
    else:
        expected = (
            botocore.exceptions.ClientError if code else botocore.exceptions.ConnectionClosedError
        )
        if op.name == "upload a file" and code:
            expected = boto3.exceptions.S3UploadFailedError  # upload_file wraps client errors
        with pytest.raises(expected) as info:
            op.call()
        if code:
            assert f"({code})" in str(info.value)
    assert rule.hits == attempts
    # Nothing half done: no object written or deleted, no local copy, no line printed.
    faults.clear()
    assert keys(s3) == before
    assert not os.path.exists("temp/x/a.csv")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("fault", ["500", "503 SlowDown", "dropped connection"])
@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_fault_shorter_than_the_attempts_is_retried_away(s3, faults, op, fault):
    settings, _, _ = PERSISTENT[fault]
    op.setup(s3)
    rule = faults.add(op.method, op.path, times=MAX_ATTEMPTS - 1, **settings)
    result = op.call()
    assert rule.hits == MAX_ATTEMPTS - 1
    faults.clear()
    assert op.check(s3, result)


def test_missing_bucket_or_object(s3, faults):
    none = "kv-faults-none"
    for call, operation, code in [
        (lambda: objstore.list_s3_objects("d", none), "ListObjectsV2", "NoSuchBucket"),
        (lambda: objstore.read_from_s3("no.pkl", "pickle", BKT), "HeadObject", "404"),
        (lambda: objstore.read_from_s3("x/no.csv", "local_file_path", BKT), "HeadObject", "404"),
        (lambda: objstore.read_by_chunks(BKT, f"{P}/no.csv.gz"), "GetObject", "NoSuchKey"),
        (
            lambda: objstore.write_to_s3(1, "w.pkl", "pickle", bucket=none),
            "PutObject",
            "NoSuchBucket",
        ),
        (lambda: objstore.delete_s3_folder("d", none), "ListObjects", "NoSuchBucket"),
    ]:
        with pytest.raises(botocore.exceptions.ClientError) as info:
            call()
        assert info.value.operation_name == operation
        assert info.value.response["Error"]["Code"] == code
    assert objstore.s3_path_exists("no.pkl", BKT) is False
    assert objstore.s3_path_exists("no.pkl", none) is False
    assert os.listdir("temp/x") == []  # the folder is made first; no file is left in it


def test_batch_delete_with_refused_keys_fails(s3, faults, capsys):
    # The batch request succeeds, but its answer lists keys it did not delete.
    _two_objects(s3)
    answer = (
        '<?xml version="1.0" encoding="UTF-8"?><DeleteResult>'
        f"<Deleted><Key>{P}/d/1</Key></Deleted>"
        f"<Error><Key>{P}/d/2</Key><Code>AccessDenied</Code><Message>Access Denied</Message>"
        "</Error></DeleteResult>"
    )
    faults.add("POST", rf"^/{BKT}\?delete", status=200, body=answer)
    with pytest.raises(botocore.exceptions.ClientError) as info:
        objstore.delete_s3_folder("d", BKT)
    assert info.value.operation_name == "DeleteObjects"
    assert info.value.response["Error"]["Code"] == "AccessDenied"
    assert str(info.value) == (
        "An error occurred (AccessDenied) when calling the DeleteObjects operation: "
        f"Access Denied (key {P}/d/2; 1 key of the batch not deleted)"
    )
    assert capsys.readouterr().out == ""  # not reported as deleted


# ---------------------------------------------------------------------------
# Failed writes leave no partial object; failed downloads leave no partial file
# ---------------------------------------------------------------------------

WRITES = {
    "pickle": lambda: objstore.write_to_s3({"new": 1}, "w.obj", "pickle", bucket=BKT),
    "bytesio": lambda: objstore.write_to_s3(io.BytesIO(b"new"), "w.obj", "bytesio", bucket=BKT),
    "csv": lambda: objstore.write_to_s3(FRAME, "w.obj", "csv", bucket=BKT),
    "local_file_path": lambda: objstore.write_to_s3(
        "source.bin", "w.obj", "local_file_path", bucket=BKT
    ),
}

# What a write that the service keeps refusing raises.
WRITE_ERRORS = {
    "pickle": botocore.exceptions.ClientError,
    "bytesio": botocore.exceptions.ClientError,
    "csv": OSError,  # s3fs's translation of the client error
    "local_file_path": boto3.exceptions.S3UploadFailedError,
}


@pytest.mark.parametrize("existing", [False, True], ids=["new key", "existing key"])
@pytest.mark.parametrize("fault", ["500", "dropped connection"])
@pytest.mark.parametrize("data_format", list(WRITES))
def test_failed_write_leaves_no_partial_object(s3, faults, data_format, fault, existing):
    _upload_source(s3)
    if existing:
        put(s3, f"{P}/w.obj", b"old")
    faults.add("PUT", object_path(f"{P}/w.obj"), times=None, **PERSISTENT[fault][0])
    with pytest.raises(Exception) as info:  # noqa: B017 (the type is checked below)
        WRITES[data_format]()
    if fault == "dropped connection":
        assert type(info.value) is botocore.exceptions.ConnectionClosedError
    else:
        assert type(info.value) is WRITE_ERRORS[data_format]
    faults.clear()
    if existing:
        assert get(s3, f"{P}/w.obj") == b"old"
    else:
        assert keys(s3) == []


@pytest.mark.parametrize("fault", ["500", "dropped connection"])
def test_failed_multipart_upload_is_aborted(s3, faults, fault):
    # Above 8 MiB upload_file sends parts; when one fails for good the upload is
    # abandoned on the service, so neither an object nor an open upload remains.
    with open("big.bin", "wb") as f:
        f.write(os.urandom(9 * 2**20))
    rule = faults.add("PUT", r"[?&]partNumber=2(&|$)", times=None, **PERSISTENT[fault][0])
    expected = boto3.exceptions.S3UploadFailedError if fault == "500" else Exception
    with pytest.raises(expected):
        objstore.write_to_s3("big.bin", "big.bin", "local_file_path", bucket=BKT)
    assert rule.hits == MAX_ATTEMPTS
    faults.clear()
    assert keys(s3) == []
    assert s3.client.list_multipart_uploads(Bucket=BKT).get("Uploads", []) == []


@pytest.mark.parametrize("existing", [False, True], ids=["no local file", "older local file"])
@pytest.mark.parametrize(
    "fault, error, requests",
    [
        ("500", botocore.exceptions.ClientError, MAX_ATTEMPTS),
        ("dropped connection", botocore.exceptions.ConnectionClosedError, MAX_ATTEMPTS),
        # Broken bodies are retried by the transfer manager (5 downloads), not by botocore.
        ("cut-off body", boto3.exceptions.RetriesExceededError, 5),
    ],
)
def test_failed_download_to_a_path_leaves_no_partial_file(
    s3, faults, fault, error, requests, existing
):
    put(s3, f"{P}/x/a.csv", b"a,b\n" + b"1,2\n" * 50000)
    os.makedirs("temp/x")
    if existing:
        with open("temp/x/a.csv", "wb") as f:
            f.write(b"older copy")
    settings = dict(action="truncate") if fault == "cut-off body" else PERSISTENT[fault][0]
    rule = faults.add("GET", object_path(f"{P}/x/a.csv"), times=None, **settings)
    with pytest.raises(error):
        objstore.read_from_s3("x/a.csv", "local_file_path", BKT)
    assert rule.hits == requests
    if existing:
        assert os.listdir("temp/x") == ["a.csv"]
        assert open("temp/x/a.csv", "rb").read() == b"older copy"
    else:
        assert os.listdir("temp/x") == []


def test_cut_off_body_of_other_reads(s3, faults):
    put(s3, f"{P}/a.pkl", pickle.dumps(list(range(100000))))
    put(s3, f"{P}/a.csv.gz", gzip.compress(b"v\n" + b"1\n" * 100000))
    # download_fileobj: retried by the transfer manager, then its own error.
    rule = faults.add("GET", object_path(f"{P}/a.pkl"), "truncate", times=None)
    with pytest.raises(s3transfer.exceptions.RetriesExceededError):
        objstore.read_from_s3("a.pkl", "pickle", BKT)
    assert rule.hits == 5
    # get_object hands the stream over once the headers arrived: a broken body is
    # not retried and reaches the caller as botocore's streaming error.
    rule = faults.add("GET", object_path(f"{P}/a.csv.gz"), "truncate", times=None)
    with pytest.raises(botocore.exceptions.ResponseStreamingError):
        objstore.read_by_chunks(BKT, f"{P}/a.csv.gz")
    assert rule.hits == 1


# ---------------------------------------------------------------------------
# pandas' "s3://" locations (csv, xlsx, parquet): s3fs's errors pass through
# ---------------------------------------------------------------------------

PANDAS = {
    "read": ("GET", lambda: objstore.read_from_s3("p.csv", "csv", BKT)),
    "write": ("PUT", lambda: objstore.write_to_s3(FRAME, "p.csv", "csv", bucket=BKT, index=False)),
}


@pytest.mark.parametrize(
    "fault, error, errno",
    [
        ("500", OSError, 121),  # EREMOTEIO
        ("503 SlowDown", OSError, 16),  # EBUSY, after s3fs's own retries too
        ("403", PermissionError, None),
        ("dropped connection", botocore.exceptions.ConnectionClosedError, None),
    ],
)
@pytest.mark.parametrize("side", list(PANDAS))
def test_pandas_location_under_a_persistent_fault(s3, faults, side, fault, error, errno):
    put(s3, f"{P}/p.csv", b"old")
    method, call = PANDAS[side]
    settings, _, attempts = PERSISTENT[fault]
    rule = faults.add(method, object_path(f"{P}/p.csv"), times=None, **settings)
    with pytest.raises(OSError if error is OSError else error) as info:
        call()
    assert type(info.value) is error
    if errno is not None:
        assert info.value.errno == errno
    assert rule.hits >= attempts
    faults.clear()
    assert get(s3, f"{P}/p.csv") == b"old"


@pytest.mark.parametrize("fault", ["500", "503 SlowDown", "dropped connection"])
def test_pandas_location_survives_a_short_fault(s3, faults, fault):
    settings = PERSISTENT[fault][0]
    rule = faults.add("PUT", object_path(f"{P}/p.csv"), times=MAX_ATTEMPTS - 1, **settings)
    PANDAS["write"][1]()
    rule = faults.add("GET", object_path(f"{P}/p.csv"), times=MAX_ATTEMPTS - 1, **settings)
    assert PANDAS["read"][1]().equals(FRAME)
    assert rule.hits == MAX_ATTEMPTS - 1


def test_pandas_location_missing_or_cut_off(s3, faults):
    with pytest.raises(FileNotFoundError):
        objstore.read_from_s3("p.csv", "csv", BKT)
    # Writing makes the missing bucket first (fsspec creates the parent "folders"
    # of a location it writes), so that write does not fail here.
    objstore.write_to_s3(FRAME, "p.csv", "csv", bucket="kv-faults-none")
    assert s3.client.head_object(Bucket="kv-faults-none", Key=f"{P}/p.csv")
    put(s3, f"{P}/p.csv", FRAME.to_csv(index=False).encode() * 2000)
    rule = faults.add("GET", object_path(f"{P}/p.csv"), "truncate", times=None)
    with pytest.raises(aiohttp.ClientPayloadError):
        objstore.read_from_s3("p.csv", "csv", BKT)
    assert rule.hits >= 2  # retried by s3fs
