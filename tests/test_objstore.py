"""kelvane_data.from_s3.objstore against a local S3 endpoint (moto's server on 127.0.0.1).

Every transfer goes over HTTP to that endpoint: the module's boto3 client and
resource, and pandas' "s3://" readers and writers (through s3fs).  The test side
puts and inspects objects with its own boto3 client.
"""

import gzip
import io
import os
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap
import typing
from concurrent.futures import ThreadPoolExecutor

import boto3
import botocore
import botocore.exceptions
import pandas as pd
import pytest
import tqdm
from s3_local import start_local_s3

from kelvane_data.from_s3 import objstore

BKT = "kv-objstore"
P = "morvex_common_s3"

# The server the tests run against (KELVANE_S3_BACKEND): moto, or SeaweedFS, which
# keeps objects as files under folders, so it drops a key's leading "/" ("/a.csv"
# and "a.csv" are one object) and refuses keys with ".." components.
BACKEND = start_local_s3().backend
verbatim_keys = pytest.mark.skipif(
    BACKEND == "seaweedfs",
    reason="SeaweedFS drops a key's leading '/' and refuses '..' in keys",
)

READ_FORMATS = '("pickle", "bytesio", "csv", "csv.gz", "xlsx", "parquet", "local_file_path")'
WRITE_FORMATS = '("pickle", "bytesio", "csv", "xlsx")'


@pytest.fixture
def bucket(s3):
    return s3.create_bucket(BKT)


def put(s3, key, body):
    s3.client.put_object(Bucket=BKT, Key=key, Body=body)


def get(s3, key):
    return s3.client.get_object(Bucket=BKT, Key=key)["Body"].read()


def all_keys(s3):
    pages = s3.client.get_paginator("list_objects_v2").paginate(Bucket=BKT)
    return sorted(item["Key"] for page in pages for item in page.get("Contents", []))


def sample_frame(rows=5):
    return pd.DataFrame(
        {
            "ticker": [f"T{i}" for i in range(rows)],
            "close": [100.5 + i for i in range(rows)],
            "volume": list(range(rows)),
        }
    )


def csv_gz(frame):
    return gzip.compress(frame.to_csv(index=False).encode())


# ---------------------------------------------------------------------------
# Load time
# ---------------------------------------------------------------------------


def test_module_binds_its_imports_and_constants():
    import gzip as gzip_mod
    import subprocess as subprocess_mod
    import warnings

    expected = {
        "os": os,
        "Path": pathlib.Path,
        "warnings": warnings,
        "pickle": pickle,
        "gzip": gzip_mod,
        "subprocess": subprocess_mod,
        "Any": typing.Any,
        "List": typing.List,  # noqa: UP006 (the typing name itself is bound)
        "Optional": typing.Optional,
        "BytesIO": io.BytesIO,
        "pd": pd,
        "tqdm": tqdm.tqdm,
        "boto3": boto3,
        "botocore": botocore,
    }
    for name, obj in expected.items():
        assert getattr(objstore, name) is obj, name
    assert objstore.PREFIX == P
    assert type(objstore.s3_client).__name__ == "S3"
    assert objstore.s3_resource.meta.service_name == "s3"
    assert objstore.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")
    assert objstore.read_from_s3.__doc__.startswith(
        "read_from_s3(file_path: str, data_format: str, bucket: str = BUCKET, "
        "prefix: Optional[str] = PREFIX, by_chunks: bool = False, chunksize: int = 100000)"
    )


def test_default_bucket_and_prefix_are_taken_once_at_load(run_py, s3):
    s3.create_bucket("kv-default")
    result = run_py(
        """
        from kelvane_data.from_s3 import objstore
        print(objstore.BUCKET)
        objstore.write_to_s3([1, 2], "k.pkl", "pickle")
        objstore.BUCKET = "kv-elsewhere"
        objstore.PREFIX = "elsewhere"
        print(objstore.list_s3_objects(""))
        print(objstore.read_from_s3("k.pkl", "pickle"))
        """,
        env={"MORVEX_SANDBOX_BUCKET": "kv-default"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["kv-default", f"['{P}/k.pkl']", "[1, 2]"]


def test_unset_bucket_variable_means_not_defined(run_py, s3):
    result = run_py(
        """
        import botocore.exceptions
        from kelvane_data.from_s3 import objstore
        print(objstore.BUCKET, objstore.SHOW_WARNINGS)
        try:
            objstore.s3_path_exists("x")
            objstore.list_s3_objects("x")
        except botocore.exceptions.ClientError as exc:
            print(exc.operation_name, exc.response["Error"]["Code"])
        """,
        env={"MORVEX_SANDBOX_BUCKET": None, "SHOW_WARNINGS": None},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["NOT_DEFINED False", "ListObjectsV2 NoSuchBucket"]


@pytest.mark.parametrize(
    "blocked, show, expected",
    [
        (["boto3"], None, []),
        (["boto3"], "0", []),
        (["boto3"], "true", []),
        (["boto3"], "1", ["'boto3' is not installed."]),
        # boto3 cannot be imported without botocore either.
        (["botocore"], "1", ["'boto3' is not installed.", "'botocore' is not installed."]),
    ],
)
def test_missing_boto_libraries_do_not_stop_the_load(run_py, blocked, show, expected):
    result = run_py(
        f"""
        import sys, warnings
        for name in {blocked!r}:
            sys.modules[name] = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from kelvane_data.from_s3 import objstore
        print([(w.category.__name__, str(w.message)) for w in caught])
        has = [hasattr(objstore, name) for name in ("s3_client", "s3_resource")]
        print(objstore.SHOW_WARNINGS, *has)
        for call in (lambda: objstore.list_s3_objects("x"),
                     lambda: objstore.read_from_s3("x.pkl", "pickle"),
                     lambda: objstore.delete_s3_folder("x")):
            try:
                call()
            except NameError as exc:
                print(exc)
        """,
        env={"SHOW_WARNINGS": show},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == repr([("UserWarning", text) for text in expected])
    assert lines[1] == f"{show == '1'} False False"
    assert lines[2:] == [
        "name 's3_client' is not defined",
        "name 's3_client' is not defined",
        "name 's3_resource' is not defined",
    ]


def test_other_client_errors_fail_the_load(run_py):
    result = run_py(
        """
        try:
            from kelvane_data.from_s3 import objstore
        except Exception as exc:
            print(type(exc).__name__, exc)
        """,
        env={"AWS_ENDPOINT_URL": "not a url"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ValueError Invalid endpoint: not a url"


def test_local_endpoint_never_leaves_the_machine(run_py):
    # A fresh process with its own server: every address resolved or connected to,
    # by the server, boto3 or s3fs, must be the loopback one (anything else is refused).
    result = run_py(
        """
        import sys
        seen = set()

        def audit(event, args):
            if event == "socket.getaddrinfo":
                host = args[0]
            elif event == "socket.connect" and isinstance(args[1], tuple):
                host = args[1][0]
            elif event in ("socket.gethostbyname", "socket.gethostbyaddr"):
                host = args[0]
            else:
                return
            host = host.decode() if isinstance(host, bytes) else host
            seen.add(host)
            if host not in ("127.0.0.1", None):
                raise RuntimeError(f"network access to {host!r}")

        sys.addaudithook(audit)
        from s3_local import start_local_s3

        server = start_local_s3()
        server.create_bucket("kv-offline")
        import pandas as pd
        from kelvane_data.from_s3 import objstore

        frame = pd.DataFrame({"a": [1, 2]})
        objstore.write_to_s3(frame, "f.csv", "csv", False, "kv-offline")
        objstore.write_to_s3(frame, "f.pkl", "pickle", True, "kv-offline")
        assert objstore.read_from_s3("f.csv", "csv", "kv-offline").equals(frame)
        assert objstore.read_from_s3("f.pkl", "pickle", "kv-offline").equals(frame)
        print(objstore.list_s3_objects("", "kv-offline"))
        objstore.delete_s3_folder("", "kv-offline")
        server.stop()
        print(sorted(map(str, seen)))
        """,
        env={"AWS_ENDPOINT_URL": None},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"['{P}/f.csv', '{P}/f.pkl']",
        f"s3://kv-offline/{P}/ was deleted.",
        "['127.0.0.1']",
    ]


# ---------------------------------------------------------------------------
# Argument checks (refused before any request is made)
# ---------------------------------------------------------------------------


class Text(str):
    pass


FRAME = sample_frame(2)


@pytest.mark.parametrize(
    "call, arg, expected, got",
    [
        (lambda: objstore.list_s3_objects(None), "folder_path", "str", "NoneType"),
        (lambda: objstore.list_s3_objects("x", bucket=None), "bucket", "str", "NoneType"),
        (lambda: objstore.list_s3_objects("x", BKT, 5), "prefix", "str", "int"),
        (lambda: objstore.s3_path_exists(Text("x")), "file_path", "str", "Text"),
        (lambda: objstore.delete_s3_object("x", Text(BKT)), "bucket", "str", "Text"),
        (lambda: objstore.delete_s3_folder(b"x"), "folder_path", "str", "bytes"),
        (
            lambda: objstore.delete_local_folder(pathlib.Path("x")),
            "folder_path",
            "str",
            "PosixPath",
        ),
        (lambda: objstore.read_from_s3("x", None), "data_format", "str", "NoneType"),
        (lambda: objstore.read_from_s3(1, "csv"), "file_path", "str", "int"),
        (lambda: objstore.read_from_s3("x", "csv", chunksize="10"), "chunksize", "int", "str"),
        (lambda: objstore.read_by_chunks(key=None), "key", "str", "NoneType"),
        (lambda: objstore.read_by_chunks(BKT, "k", [1]), "chunksize", "int", "list"),
        (lambda: objstore.write_to_s3(FRAME, 1, "csv"), "file_path", "str", "int"),
        (lambda: objstore.write_to_s3(FRAME, "x", "csv", True, None), "bucket", "str", "NoneType"),
        (lambda: objstore.write_to_s3(FRAME, "x", "csv", prefix=1.5), "prefix", "str", "float"),
    ],
)
def test_wrong_argument_types_are_refused(call, arg, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert (
        str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
    )


# ---------------------------------------------------------------------------
# Listing, existence, deletion
# ---------------------------------------------------------------------------

LISTED = [f"{P}/x/a", f"{P}/xy/b", "None/x/c", "/x/d", "x/e", f"{P}/other"]


@pytest.mark.parametrize(
    "prefix, folder, expected",
    [
        (P, "x", [f"{P}/x/a", f"{P}/xy/b"]),  # plain string prefix: xy/ matches too
        (P, "x/", [f"{P}/x/a"]),
        (None, "x", ["None/x/c"]),
        pytest.param("", "x", ["/x/d"], marks=verbatim_keys),
        (P, "nothing", []),
    ],
)
def test_list_uses_the_joined_key(s3, bucket, prefix, folder, expected):
    for key in LISTED:
        put(s3, key, b"")
    assert objstore.list_s3_objects(folder, BKT, prefix) == expected


def test_list_and_folder_delete_page_past_the_service_limit(s3, bucket):
    keys = [f"{P}/many/{i:05d}.csv" for i in range(1203)]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda key: put(s3, key, b"1"), keys))
    put(s3, f"{P}/manyother.csv", b"2")

    requests, responses = [], []
    events = objstore.s3_client.meta.events
    events.register(
        "provide-client-params.s3.ListObjectsV2",
        lambda params, **_: requests.append(dict(params)),
        "kv-req",
    )
    events.register(
        "after-call.s3.ListObjectsV2", lambda parsed, **_: responses.append(parsed), "kv-resp"
    )
    try:
        listed = objstore.list_s3_objects("many/", BKT)
    finally:
        events.unregister("provide-client-params.s3.ListObjectsV2", unique_id="kv-req")
        events.unregister("after-call.s3.ListObjectsV2", unique_id="kv-resp")

    assert listed == keys  # one flat list, in the service's (page) order
    if BACKEND == "moto":  # SeaweedFS sends up to MaxKeys (10000) keys per page
        assert [len(r["Contents"]) for r in responses] == [1000, 203]
        assert [r.get("ContinuationToken") for r in requests] == [
            None,
            responses[0]["NextContinuationToken"],
        ]
    assert {(r["Bucket"], r["Prefix"], r["MaxKeys"]) for r in requests} == {
        (BKT, f"{P}/many/", 10000)
    }

    objstore.delete_s3_folder("many", BKT)
    assert all_keys(s3) == [f"{P}/manyother.csv"]


@pytest.mark.parametrize(
    "file_path, prefix, expected",
    [
        ("a/b.csv", P, True),
        ("a/b.csv", None, True),  # key None/a/b.csv
        ("a/b.csv", "", True),  # key /a/b.csv
        ("a", P, False),  # only a prefix of other keys
        ("a/missing.csv", P, False),
    ],
)
def test_path_exists(s3, bucket, file_path, prefix, expected):
    for key in (f"{P}/a/b.csv", "None/a/b.csv", "/a/b.csv"):
        put(s3, key, b"x")
    assert objstore.s3_path_exists(file_path, BKT, prefix) is expected


def test_path_exists_turns_only_client_errors_into_false(s3):
    assert objstore.s3_path_exists("a.csv", "kv-no-such-bucket") is False
    with pytest.raises(botocore.exceptions.ParamValidationError):
        objstore.s3_path_exists("a.csv", "")


@verbatim_keys
@pytest.mark.parametrize("prefix, deleted", [(P, f"{P}/a.csv"), (None, "a.csv"), ("", "a.csv")])
def test_delete_object_uses_the_conditional_key(s3, bucket, capsys, prefix, deleted):
    stored = [f"{P}/a.csv", "a.csv", "None/a.csv", "/a.csv"]
    for key in stored:
        put(s3, key, b"x")
    assert objstore.delete_s3_object("a.csv", BKT, prefix) is None
    assert all_keys(s3) == sorted(set(stored) - {deleted})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "folder, prefix, deleted, line",
    [
        # Only keys inside the folder: 2024-old/, 20245 and the key "2024" itself stay.
        ("2024", P, [f"{P}/2024/a", f"{P}/2024/sub/b"], f"s3://{BKT}/{P}/2024 was deleted."),
        ("2024/", P, [f"{P}/2024/a", f"{P}/2024/sub/b"], f"s3://{BKT}/{P}/2024/ was deleted."),
        ("2024", None, ["None/2024/c"], f"s3://{BKT}/None/2024 was deleted."),
        ("", "", ["/2024/d"], f"s3://{BKT}// was deleted."),
        ("2023", P, [], f"s3://{BKT}/{P}/2023 was deleted."),
    ],
)
@verbatim_keys
def test_delete_folder_removes_only_the_folder(s3, bucket, capsys, folder, prefix, deleted, line):
    stored = [
        f"{P}/2024/a",
        f"{P}/2024/sub/b",
        f"{P}/2024-old/c",
        f"{P}/2024",
        f"{P}/20245",
        "None/2024/c",
        "/2024/d",
        "2024/e",
    ]
    for key in stored:
        put(s3, key, b"x")
    assert objstore.delete_s3_folder(folder, BKT, prefix) is None
    assert all_keys(s3) == sorted(set(stored) - set(deleted))
    assert capsys.readouterr().out == line + "\n"


# ---------------------------------------------------------------------------
# delete_local_folder
# ---------------------------------------------------------------------------


def test_delete_local_folder_removes_a_tree(tmp_path, capsys):
    tree = tmp_path / "my folder*"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "f.txt").write_text("x")
    assert objstore.delete_local_folder(str(tree)) is None
    assert not tree.exists()
    assert capsys.readouterr().out == "Output: \nError: \ncode: 0\n"


@pytest.mark.parametrize("name", ["-f", "--help", "-rf"])
def test_delete_local_folder_takes_option_like_names_as_paths(tmp_path, monkeypatch, capsys, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).mkdir()
    (tmp_path / name / "f.txt").write_text("x")
    (tmp_path / "keep").mkdir()
    objstore.delete_local_folder(name)
    assert sorted(os.listdir(tmp_path)) == ["keep"]
    assert capsys.readouterr().out == "Output: \nError: \ncode: 0\n"


def test_delete_local_folder_reports_a_failure_without_raising(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    missing = tmp_path / "café"
    objstore.delete_local_folder(str(missing))
    out = capsys.readouterr().out
    assert out == (
        f"Output: \nError: rm: cannot remove '{missing}': No such file or directory\n\ncode: 1\n"
    )


def test_delete_local_folder_replaces_undecodable_output(tmp_path, monkeypatch, capsys):
    # An rm that writes bytes that are no text in any encoding the module could assume.
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    fake_rm = fake_bin / "rm"
    fake_rm.write_text("#!/bin/sh\nprintf 'caf\\351 %s' \"$*\"\nprintf 'oops\\377' >&2\nexit 3\n")
    fake_rm.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake_bin}{os.pathsep}{os.environ['PATH']}")
    objstore.delete_local_folder("x")
    assert capsys.readouterr().out == "Output: caf\ufffd -r -- x\nError: oops\ufffd\ncode: 3\n"


# ---------------------------------------------------------------------------
# Reading and writing
# ---------------------------------------------------------------------------

PICKLED = {"rows": [1, 2.5, "x"], "flags": (None, True), "when": pd.Timestamp("2024-03-01")}


@pytest.mark.parametrize(
    "prefix, key",
    [
        (P, f"{P}/a/b.pkl"),
        (None, "None/a/b.pkl"),
        pytest.param("", "/a/b.pkl", marks=verbatim_keys),
    ],
)
def test_pickle_round_trip_uses_the_joined_key(s3, bucket, prefix, key):
    assert objstore.write_to_s3(PICKLED, "a/b.pkl", "pickle", True, BKT, prefix) is None
    assert pickle.loads(get(s3, key)) == PICKLED
    assert all_keys(s3) == [key]
    assert objstore.read_from_s3("a/b.pkl", "pickle", BKT, prefix) == PICKLED


def test_bytesio_is_written_from_its_position_and_read_back_rewound(s3, bucket):
    buffer = io.BytesIO(b"hello world")
    buffer.seek(6)
    objstore.write_to_s3(buffer, "x.bin", "bytesio", bucket=BKT, prefix="")
    assert get(s3, "/x.bin") == b"world"
    result = objstore.read_from_s3("x.bin", "bytesio", BKT, "")
    assert type(result) is io.BytesIO and result.tell() == 0
    assert result.read() == b"world"


@pytest.mark.parametrize("data_format", ["csv", "xlsx", "local_file_path", "json", "parquet"])
def test_a_bytesio_value_is_written_raw_whatever_the_format(s3, bucket, data_format):
    objstore.write_to_s3(io.BytesIO(b"\x00raw"), "x.bin", data_format, bucket=BKT)
    assert get(s3, f"{P}/x.bin") == b"\x00raw"


def test_a_bytesio_subclass_is_not_written_raw(s3, bucket):
    class Buffer(io.BytesIO):
        pass

    with pytest.raises(AttributeError, match="to_csv"):
        objstore.write_to_s3(Buffer(b"raw"), "x.bin", "csv", bucket=BKT)
    assert all_keys(s3) == []


@pytest.mark.parametrize("index", [True, False])
def test_csv_written_by_pandas_read_by_both(s3, bucket, index):
    frame = sample_frame()
    objstore.write_to_s3(frame, "a/b.csv", "csv", index, BKT)
    text = get(s3, f"{P}/a/b.csv").decode()
    assert text == frame.to_csv(index=index)
    result = objstore.read_from_s3("a/b.csv", "csv", BKT)
    pd.testing.assert_frame_equal(result, pd.read_csv(io.StringIO(text)))


@pytest.mark.parametrize(
    "prefix, written_key",
    [(None, "None/a.csv"), pytest.param("", "/a.csv", marks=verbatim_keys)],
)
def test_csv_sides_differ_for_none_and_empty_prefix(s3, bucket, prefix, written_key):
    put(s3, "a.csv", b"k,v\nread,1\n")
    objstore.write_to_s3(sample_frame(), "a.csv", "csv", False, BKT, prefix)
    assert get(s3, written_key).decode() == sample_frame().to_csv(index=False)
    result = objstore.read_from_s3("a.csv", "csv", BKT, prefix)
    pd.testing.assert_frame_equal(result, pd.DataFrame({"k": ["read"], "v": [1]}))


def test_csv_decompression_follows_the_key_ending(s3, bucket):
    frame = sample_frame()
    put(s3, f"{P}/g.csv.gz", csv_gz(frame))
    put(s3, f"{P}/p.csv", frame.to_csv(index=False).encode())
    pd.testing.assert_frame_equal(objstore.read_from_s3("g.csv.gz", "csv", BKT), frame)
    pd.testing.assert_frame_equal(objstore.read_from_s3("p.csv", "csv.gz", BKT), frame)


@pytest.mark.parametrize("data_format", ["csv", "csv.gz"])
def test_csv_by_chunks_reads_gzip_data_only(s3, bucket, capsys, data_format):
    frame = sample_frame(7)
    put(s3, "g.csv.gz", csv_gz(frame))
    put(s3, "p.csv", frame.to_csv(index=False).encode())
    result = objstore.read_from_s3("g.csv.gz", data_format, BKT, None, True, 3)
    pd.testing.assert_frame_equal(result, frame)
    assert "3 chunks" in capsys.readouterr().err
    with pytest.raises(gzip.BadGzipFile):
        objstore.read_from_s3("p.csv", data_format, BKT, None, by_chunks=1)


@pytest.mark.parametrize("index", [True, False])
def test_xlsx_round_trip(s3, bucket, index):
    frame = sample_frame()
    objstore.write_to_s3(frame, "t.xlsx", "xlsx", index, BKT)
    stored = pd.read_excel(io.BytesIO(get(s3, f"{P}/t.xlsx")))
    result = objstore.read_from_s3("t.xlsx", "xlsx", BKT)
    pd.testing.assert_frame_equal(result, stored)
    expected = frame.reset_index().rename(columns={"index": "Unnamed: 0"}) if index else frame
    pd.testing.assert_frame_equal(result, expected)


def test_parquet_is_read_by_the_conditional_key(s3, bucket):
    frame = sample_frame()
    buffer = io.BytesIO()
    frame.to_parquet(buffer)
    put(s3, "t.parquet", buffer.getvalue())
    pd.testing.assert_frame_equal(objstore.read_from_s3("t.parquet", "parquet", BKT, None), frame)


def test_chunk_arguments_are_ignored_outside_csv(s3, bucket, tmp_path, monkeypatch):
    frame = sample_frame()
    objstore.write_to_s3(PICKLED, "o.pkl", "pickle", bucket=BKT)
    objstore.write_to_s3(io.BytesIO(b"abc"), "o.bin", "bytesio", bucket=BKT)
    objstore.write_to_s3(frame, "o.xlsx", "xlsx", False, BKT)
    buffer = io.BytesIO()
    frame.to_parquet(buffer)
    put(s3, f"{P}/o.parquet", buffer.getvalue())
    monkeypatch.chdir(tmp_path)
    chunked = {"bucket": BKT, "by_chunks": True, "chunksize": 1}
    assert objstore.read_from_s3("o.pkl", "pickle", **chunked) == PICKLED
    assert objstore.read_from_s3("o.bin", "bytesio", **chunked).getvalue() == b"abc"
    pd.testing.assert_frame_equal(objstore.read_from_s3("o.xlsx", "xlsx", **chunked), frame)
    pd.testing.assert_frame_equal(objstore.read_from_s3("o.parquet", "parquet", **chunked), frame)
    assert objstore.read_from_s3("o.bin", "local_file_path", **chunked) is None
    assert (tmp_path / "temp" / "o.bin").read_bytes() == b"abc"


@pytest.mark.parametrize(
    "file_path, prefix, key",
    [
        ("x/y/a.csv", P, f"{P}/x/y/a.csv"),
        ("a.csv", P, f"{P}/a.csv"),
        ("v..1/a.csv", None, "None/v..1/a.csv"),  # ".." inside a name is fine
    ],
)
def test_local_copy_goes_under_temp(s3, bucket, tmp_path, monkeypatch, file_path, prefix, key):
    monkeypatch.chdir(tmp_path)
    put(s3, key, b"a,b\n1,2\n")
    assert objstore.read_from_s3(file_path, "local_file_path", BKT, prefix) is None
    assert (tmp_path / "temp" / file_path).read_bytes() == b"a,b\n1,2\n"


@pytest.mark.parametrize(
    "file_path",
    [pytest.param(path, marks=verbatim_keys) for path in ("../evil.csv", "x/../../evil.csv", "..")]
    + ["ABSOLUTE"],
)
def test_local_copy_refuses_paths_outside_temp(s3, bucket, tmp_path, monkeypatch, file_path):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    if file_path == "ABSOLUTE":
        file_path = str(tmp_path / "evil.csv")
    put(s3, f"{P}/{file_path}", b"payload")  # what a download would have written
    with pytest.raises(ValueError) as info:
        objstore.read_from_s3(file_path, "local_file_path", BKT)
    assert str(info.value) == (
        f'file_path="{file_path}" is not valid for "local_file_path": the local copy is written '
        'under "temp/", so the path must be relative and must not contain a ".." component.'
    )
    assert os.listdir(work) == [] and sorted(os.listdir(tmp_path)) == ["work"]


def test_local_file_is_uploaded_unchanged(s3, bucket, tmp_path):
    source = tmp_path / "f.bin"
    source.write_bytes(bytes(range(256)) * 10)
    objstore.write_to_s3(str(source), "up/f.bin", "local_file_path", bucket=BKT, prefix=None)
    assert get(s3, "None/up/f.bin") == source.read_bytes()


@pytest.mark.parametrize("data", [123, pathlib.Path("f.bin"), Text("f.bin")])
def test_local_file_upload_asserts_a_str(bucket, data):
    with pytest.raises(AssertionError) as info:
        objstore.write_to_s3(data, "up/f.bin", "local_file_path", bucket=BKT)
    assert str(info.value) == "`data` must be passed in as a string for `local_file_path`."


def test_local_file_upload_assertion_is_skipped_without_assertions(s3):
    s3.create_bucket(BKT)
    code = """
        from kelvane_data.from_s3 import objstore
        try:
            objstore.write_to_s3(123, "up/f.bin", "local_file_path", bucket="kv-objstore")
        except Exception as exc:
            print(type(exc).__name__)
        """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run(
        [sys.executable, "-O", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ValueError"  # boto3's own refusal of the file name


@pytest.mark.parametrize("data_format", ["json", "CSV", "Pickle", ""])
def test_read_format_error_names_all_formats(data_format):
    with pytest.raises(ValueError) as info:
        objstore.read_from_s3("a.json", data_format, BKT)
    assert (
        str(info.value)
        == f'data_format="{data_format}" is not valid. Only {READ_FORMATS} are allowed.'
    )


@pytest.mark.parametrize("data_format", ["parquet", "csv.gz", "CSV", "json"])
def test_write_format_error(data_format):
    with pytest.raises(ValueError) as info:
        objstore.write_to_s3(sample_frame(), "a.parquet", data_format, bucket=BKT)
    assert (
        str(info.value)
        == f'data_format="{data_format}" is not valid. Only {WRITE_FORMATS} are allowed.'
    )


def test_errors_of_the_libraries_pass_through(s3, bucket):
    with pytest.raises(botocore.exceptions.ClientError, match="404"):
        objstore.read_from_s3("missing.pkl", "pickle", BKT)
    with pytest.raises(FileNotFoundError):
        objstore.read_from_s3("missing.csv", "csv", BKT)
    put(s3, f"{P}/bad.pkl", b"not a pickle")
    with pytest.raises(pickle.UnpicklingError):
        objstore.read_from_s3("bad.pkl", "pickle", BKT)
    with pytest.raises(AttributeError, match="to_excel"):
        objstore.write_to_s3([1, 2], "l.xlsx", "xlsx", bucket=BKT)


# ---------------------------------------------------------------------------
# read_by_chunks
# ---------------------------------------------------------------------------


def test_read_by_chunks_default_chunk_size(s3, bucket, capsys):
    put(
        s3,
        "big.csv.gz",
        gzip.compress(("v\n" + "\n".join(map(str, range(250000))) + "\n").encode()),
    )
    result = objstore.read_by_chunks(BKT, "big.csv.gz")
    assert result.index.equals(pd.RangeIndex(250000))
    assert (result["v"].to_numpy() == range(250000)).all()
    err = capsys.readouterr().err
    # The bar's final count; the rate text ("26.04 chunks/s") must not match.
    counts = re.findall(r"(?<![\d.])(\d+) chunks(?!/)", err)
    assert counts and counts[-1] == "3" and "4" not in counts


def test_read_by_chunks_matches_pandas_chunked_steps(s3, bucket, capsys):
    # Chunks infer their own types: the second half's text turns "mixed" into object.
    rows = [f"{i},{i * 0.5},{i if i < 1500 else 'n/a' if i % 7 else 'x'}" for i in range(2500)]
    data = gzip.compress(("a,b,mixed\n" + "\n".join(rows) + "\n").encode())
    put(s3, "p/x.csv.gz", data)
    put(s3, f"{P}/p/x.csv.gz", b"not this one")

    result = objstore.read_by_chunks(bucket=BKT, key="p/x.csv.gz", chunksize=1000.7)

    with gzip.open(io.BytesIO(data), "rb") as stream:
        expected = pd.concat(list(pd.read_csv(stream, chunksize=1000, iterator=True)))
    pd.testing.assert_frame_equal(result, expected)
    assert result.index.equals(pd.RangeIndex(2500))  # labels run on across chunks
    assert "3 chunks" in capsys.readouterr().err


def test_read_by_chunks_failures(s3, bucket):
    put(s3, "plain.csv", b"a,b\n1,2\n")
    with pytest.raises(gzip.BadGzipFile):
        objstore.read_by_chunks(BKT, "plain.csv", 10)
    with pytest.raises(botocore.exceptions.ParamValidationError):
        objstore.read_by_chunks(BKT)  # the default key "" is no valid key
    with pytest.raises(botocore.exceptions.ClientError, match="NoSuchKey"):
        objstore.read_by_chunks(BKT, "missing.csv.gz")
