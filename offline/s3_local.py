"""A local S3 endpoint for the tests and the demo: moto's threaded server on 127.0.0.1.

    from s3_local import start_local_s3
    server = start_local_s3()        # starts once per process, sets the AWS_* environment
    server.create_bucket("my-bucket")
    ...
    server.stop()

The environment is set before anything creates an S3 client: boto3 and botocore
(also inside s3fs, which pandas uses for "s3://" locations) read AWS_ENDPOINT_URL
when a client is created, so a module that makes its client at import time must be
imported after `start_local_s3()`.  Dummy credentials and a fixed region are set and
any profile, shared config and instance-metadata lookup is switched off, so no
request can leave the machine.

Real S3 returns at most 1000 keys per listing page, whatever MaxKeys asks for;
moto returns as many as asked.  The server here caps listing pages at 1000 keys
like the service, so paging code is exercised as it is against a real bucket.

Tests can make the endpoint fail on purpose through `server.faults` (a `Faults`
table in front of moto): "the next N requests matching a method and a path
pattern answer with status X" or "drop the connection" or "cut the body short".

Retries are pinned for every client the environment creates (boto3, and
aiobotocore inside s3fs): botocore's "standard" retry mode with 3 attempts in all
(AWS_RETRY_MODE, AWS_MAX_ATTEMPTS), so a fault that lasts for fewer requests than
that is absorbed by the client, and a longer one reaches the caller.
"""

import logging
import os
import re
import socket
import threading
import urllib.request
from xml.sax.saxutils import escape

REGION = "us-east-1"
PAGE_LIMIT = 1000
RETRY_MODE = "standard"
MAX_ATTEMPTS = 3

# Settings that would send requests elsewhere or pick up real credentials.
_CLEARED = (
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_ENDPOINT_URL_S3",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
)


class _PageLimit:
    """WSGI wrapper that caps the "max-keys" of listing requests, as S3 does."""

    def __init__(self, app, limit=PAGE_LIMIT):
        self.app = app
        self.limit = limit

    def __call__(self, environ, start_response):
        query = environ.get("QUERY_STRING", "")
        if "max-keys=" in query:
            parts = query.split("&")
            for i, part in enumerate(parts):
                name, _, value = part.partition("=")
                if name == "max-keys" and value.isdigit() and int(value) > self.limit:
                    parts[i] = f"max-keys={self.limit}"
            environ["QUERY_STRING"] = "&".join(parts)
        return self.app(environ, start_response)


# Status texts and messages of the S3 errors the fault table can answer with.
_REASONS = {
    200: "OK",
    403: "Forbidden",
    404: "Not Found",
    500: "Internal Server Error",
    503: "Service Unavailable",
}
_MESSAGES = {
    "AccessDenied": "Access Denied",
    "InternalError": "We encountered an internal error. Please try again.",
    "NoSuchKey": "The specified key does not exist.",
    "SlowDown": "Please reduce your request rate.",
}


class FaultRule:
    """One entry of the fault table.  `hits` counts the requests it has failed."""

    def __init__(self, method, path, action, status, code, body, times):
        self.method = method
        self.path = re.compile(path)
        self.action = action
        self.status = status
        self.code = code
        self.body = body
        self.remaining = times  # None: every matching request
        self.hits = 0

    def matches(self, method, target):
        return (self.method in ("*", method)) and self.path.search(target) is not None


class Faults:
    """Failures the tests switch on: each rule fails the next `times` requests (or
    every request, with times=None) whose method equals `method` ("*" for any) and
    whose path and query ("/bucket/key?query", undecoded) match the regular
    expression `path`.  Actions:

    - "status": answer `status` with an S3 error document of code `code` (none for
      HEAD), or with `body` as given; moto never sees the request;
    - "drop": close the connection without an answer;
    - "truncate": let moto answer, then send only the first half of the body and
      close the connection.

    The first matching rule that still has requests to fail decides."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []

    def add(
        self, method, path, action="status", status=500, code="InternalError", body=None, times=1
    ):
        if action not in ("status", "drop", "truncate"):
            raise ValueError(f"unknown fault action {action!r}: use status, drop or truncate")
        rule = FaultRule(method.upper(), path, action, status, code, body, times)
        with self._lock:
            self._rules.append(rule)
        return rule

    def clear(self):
        with self._lock:
            self._rules.clear()

    def take(self, method, target):
        """The rule that fails this request, if any (counted as used)."""
        with self._lock:
            for rule in self._rules:
                if rule.remaining != 0 and rule.matches(method, target):
                    rule.hits += 1
                    if rule.remaining is not None:
                        rule.remaining -= 1
                    return rule
        return None


class _FaultInjection:
    """WSGI wrapper that answers the requests the fault table picks."""

    def __init__(self, app, faults):
        self.app = app
        self.faults = faults

    def __call__(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        target = environ.get("RAW_URI") or environ.get("REQUEST_URI") or environ["PATH_INFO"]
        if "?" not in target and environ.get("QUERY_STRING"):
            target += "?" + environ["QUERY_STRING"]
        rule = self.faults.take(method, target)
        if rule is None:
            return self.app(environ, start_response)
        if rule.action == "truncate":
            return self._truncate(environ, start_response)
        # Read the request body first: closing a socket with unread data in it
        # resets the connection instead of closing it.
        from werkzeug.wsgi import get_input_stream

        get_input_stream(environ).read()
        if rule.action == "drop":
            self._close(environ)
            start_response("500 Internal Server Error", [("Content-Length", "0")])
            return []
        if rule.body is not None:
            body = rule.body.encode() if isinstance(rule.body, str) else rule.body
        elif method == "HEAD":
            body = b""
        else:
            message = _MESSAGES.get(rule.code, rule.code)
            body = (
                '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>'
                f"{escape(rule.code)}</Code><Message>{escape(message)}</Message>"
                "<RequestId>fault-injected</RequestId></Error>"
            ).encode()
        reason = _REASONS.get(rule.status, "Error")
        start_response(
            f"{rule.status} {reason}",
            [
                ("Content-Type", "application/xml"),
                ("Content-Length", str(len(body))),
                ("x-amz-request-id", "fault-injected"),
            ],
        )
        return [] if method == "HEAD" else [body]

    def _truncate(self, environ, start_response):
        captured = {}

        def keep(status, headers, exc_info=None):
            captured["status"], captured["headers"] = status, headers

        body = b"".join(self.app(environ, keep))
        start_response(captured["status"], captured["headers"])

        def half_then_close():
            yield body[: len(body) // 2]
            self._close(environ)

        return half_then_close()

    @staticmethod
    def _close(environ):
        connection = environ.get("werkzeug.socket")
        if connection is not None:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def environment(url):
    """The environment settings that send every S3 client to `url`."""
    return {
        "AWS_ENDPOINT_URL": url,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": REGION,
        "AWS_REGION": REGION,
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
        "AWS_RETRY_MODE": RETRY_MODE,
        "AWS_MAX_ATTEMPTS": str(MAX_ATTEMPTS),
    }


class S3Endpoint:
    """What every local S3 server offers the tests and the demo: its URL, the
    environment that points clients at it, a boto3 client and bucket creation."""

    url = None
    _client = None
    # botocore.config.Config settings for `client`; None keeps botocore's own.
    client_retries = None

    def apply_environment(self):
        for name in _CLEARED:
            os.environ.pop(name, None)
        os.environ.update(environment(self.url))

    @property
    def client(self):
        """A boto3 client of this endpoint (created on first use)."""
        if self._client is None:
            import boto3
            from botocore.config import Config

            self._client = boto3.client(
                "s3",
                endpoint_url=self.url,
                region_name=REGION,
                aws_access_key_id="testing",
                aws_secret_access_key="testing",
                config=Config(retries=self.client_retries) if self.client_retries else None,
            )
        return self._client

    def create_bucket(self, name):
        self.client.create_bucket(Bucket=name)
        return name


def clear_s3fs_caches():
    """s3fs remembers file systems (and their listings) across server resets."""
    try:
        import s3fs
    except ImportError:
        return
    s3fs.S3FileSystem.clear_instance_cache()


class LocalS3(S3Endpoint):
    """One moto server on 127.0.0.1 and a free port."""

    backend = "moto"

    def __init__(self):
        from moto.server import ThreadedMotoServer

        # One line per request on stderr is noise in test and demo output.
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self._server.start()
        # ThreadedMotoServer keeps its werkzeug server in `_server`; the server looks
        # its application up per request, so wrapping it here covers every request.
        self.faults = Faults()
        app = _PageLimit(self._server._server.app)
        self._server._server.app = _FaultInjection(app, self.faults)
        host, port = self._server.get_host_and_port()
        self.url = f"http://{host}:{port}"
        self._client = None

    def reset(self):
        """Forgets every bucket and object (moto's reset endpoint), and the file-system
        caches of s3fs, which would otherwise remember listings across resets."""
        request = urllib.request.Request(f"{self.url}/moto-api/reset", method="POST")
        with urllib.request.urlopen(request, timeout=30) as response:
            response.read()
        clear_s3fs_caches()

    def stop(self):
        global _running
        with _lock:
            if _running is self:
                _running = None
        self._server.stop()


_lock = threading.Lock()
_running = None


# KELVANE_S3_BACKEND picks the server: "moto" (the default) or "seaweedfs", a real
# S3-compatible server (offline/s3_seaweedfs.py).  When the requested one cannot be
# started, moto serves and `unavailable` says why (the tests skip on it).
BACKEND_VARIABLE = "KELVANE_S3_BACKEND"
BACKENDS = ("moto", "seaweedfs")
unavailable = None


def requested_backend():
    return os.environ.get(BACKEND_VARIABLE, "") or "moto"


def start_local_s3():
    """Starts the process's local S3 endpoint (once) and points the environment at it."""
    global _running, unavailable
    with _lock:
        if _running is None:
            backend = requested_backend()
            if backend not in BACKENDS:
                raise ValueError(f"{BACKEND_VARIABLE}={backend!r}: use one of {BACKENDS}")
            if backend == "seaweedfs":
                from s3_seaweedfs import SeaweedS3

                try:
                    _running = SeaweedS3()
                except FileNotFoundError as exc:
                    unavailable = f"{BACKEND_VARIABLE}=seaweedfs: {exc}"
            if _running is None:
                _running = LocalS3()
            _running.apply_environment()
        return _running


def stop_local_s3():
    """Stops the process's local S3 endpoint, if one was started."""
    with _lock:
        server = _running
    if server is not None:
        server.stop()
