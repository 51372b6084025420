"""Starts brelo-devserver on a free port for a Python test, and talks to it over plain HTTP."""

import json
import os
import subprocess
import tempfile
import urllib.error
import urllib.parse
import urllib.request


class DevServer:
    def __init__(self, program, tokens=("test-token",), extra=()):
        self.tokens = list(tokens)
        args = [program, "--listen", "127.0.0.1:0", "--server-name", "localhost"]
        for token in self.tokens:
            args += ["--registration-token", token]
        args += list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if "listening on " not in line:
            self.process.kill()
            raise RuntimeError("brelo-devserver did not start: %r" % line)
        self.url = line.split("listening on ")[1].split(" ")[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def request(self, method, path, body=None, token=None, raw=None, content_type="application/json"):
        """Returns (status, parsed JSON body or raw bytes)."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", content_type)
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=30) as response:
                payload = response.read()
                status = response.status
                kind = response.headers.get("Content-Type", "")
        except urllib.error.HTTPError as error:
            payload = error.read()
            status = error.code
            kind = error.headers.get("Content-Type", "")
        if kind.startswith("application/json"):
            return status, json.loads(payload)
        return status, payload

    def register(self, username, password, token=None):
        """Registers through user-interactive auth: the token stage, then the dummy stage."""
        body = {"username": username, "password": password}
        status, answer = self.request("POST", "/_matrix/client/v3/register", body)
        assert status == 401, answer
        session = answer["session"]
        for stage in answer["flows"][0]["stages"]:
            auth = {"type": stage, "session": session}
            if stage == "m.login.registration_token":
                auth["token"] = token or self.tokens[0]
            status, answer = self.request("POST", "/_matrix/client/v3/register", dict(body, auth=auth))
        assert status == 200, answer
        return answer


def temp_folder():
    return tempfile.mkdtemp(prefix="devserver-test-")
