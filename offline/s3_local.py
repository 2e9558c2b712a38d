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
"""

import logging
import os
import threading
import urllib.request

REGION = "us-east-1"
PAGE_LIMIT = 1000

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
    }


class LocalS3:
    """One moto server on 127.0.0.1 and a free port."""

    def __init__(self):
        from moto.server import ThreadedMotoServer

        # One line per request on stderr is noise in test and demo output.
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self._server.start()
        # ThreadedMotoServer keeps its werkzeug server in `_server`; the server looks
        # its application up per request, so wrapping it here covers every request.
        self._server._server.app = _PageLimit(self._server._server.app)
        host, port = self._server.get_host_and_port()
        self.url = f"http://{host}:{port}"
        self._client = None

    def apply_environment(self):
        for name in _CLEARED:
            os.environ.pop(name, None)
        os.environ.update(environment(self.url))

    @property
    def client(self):
        """A boto3 client of this endpoint (created on first use)."""
        if self._client is None:
            import boto3

            self._client = boto3.client(
                "s3",
                endpoint_url=self.url,
                region_name=REGION,
                aws_access_key_id="testing",
                aws_secret_access_key="testing",
            )
        return self._client

    def create_bucket(self, name):
        self.client.create_bucket(Bucket=name)
        return name

    def reset(self):
        """Forgets every bucket and object (moto's reset endpoint), and the file-system
        caches of s3fs, which would otherwise remember listings across resets."""
        request = urllib.request.Request(f"{self.url}/moto-api/reset", method="POST")
        with urllib.request.urlopen(request, timeout=30) as response:
            response.read()
        try:
            import s3fs
        except ImportError:
            return
        s3fs.S3FileSystem.clear_instance_cache()

    def stop(self):
        global _running
        with _lock:
            if _running is self:
                _running = None
        self._server.stop()


_lock = threading.Lock()
_running = None


def start_local_s3():
    """Starts the process's local S3 endpoint (once) and points the environment at it."""
    global _running
    with _lock:
        if _running is None:
            _running = LocalS3()
            _running.apply_environment()
        return _running
