#!/usr/bin/env python3
"""A local stand-in for the Hugging Face Hub, enough for a client to list a
revision's files and fetch them as it would from huggingface.co.

The Hub answers on http://127.0.0.1:PORT: the file list at
/api/models/OWNER/NAME/revision/REV, the files at /OWNER/NAME/resolve/REV/PATH
(HEAD and GET). Small files come straight back with their git blob sha1 as the
ETag; large ones ("LFS": ONNX files, weights) are redirected to a storage server
on another host (127.0.0.2, else "localhost") with X-Linked-Etag holding their
sha256, as the Hub sends them to its CDN. Repositories may be private (a bearer
token is needed) or gated, revisions may be missing, and per-file faults cut a
transfer mid-way or corrupt its bytes. Every request is recorded with the host
that took it and its Authorization header.

Run it alone to serve folders:  stand_in.py owner/name=path/to/folder ...
"""

import hashlib
import http.server
import json
import socket
import sys
import threading
import urllib.parse


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def is_lfs(path):
    return path.endswith((".onnx", ".onnx_data", ".safetensors", ".bin")) or "_data" in path


class Repo:
    def __init__(self, repo_id, files, private=False, gated=False, error_codes=True, list_details=False):
        self.id = repo_id
        self.private = private
        self.gated = gated
        self.error_codes = error_codes  # X-Error-Code on refusals, as huggingface.co sends them
        self.list_details = list_details  # sizes, blob ids and sha256 in the file list (?blobs=true)
        self.commits = {}
        self.refs = {}
        self.publish(files)

    def publish(self, files, ref="main"):
        """A new commit holding `files` (path -> bytes); `ref` points at it. Gives its sha."""
        digest = hashlib.sha1(("%s:%d" % (self.id, len(self.commits))).encode())
        for path in sorted(files):
            digest.update(path.encode() + b"\0" + files[path])
        sha = digest.hexdigest()
        self.commits[sha] = dict(files)
        self.refs[ref] = sha
        return sha

    def commit_for(self, revision):
        if revision in self.commits:
            return revision
        return self.refs.get(revision)


class StandIn:
    def __init__(self):
        self.repos = {}
        self.requests = []  # {"host": "hub"|"storage", "method", "path", "auth", "range"}
        self.faults = {}  # file path -> list of faults, used one per transfer: "cut", "corrupt"
        self.token = None  # the token private and gated repositories accept
        self.blobs = {}  # sha256 -> bytes
        self.lock = threading.Lock()
        self.hub = self._server("127.0.0.1", self._hub_handler())
        storage_host = "127.0.0.2"
        try:
            self.storage = self._server(storage_host, self._storage_handler())
        except OSError:
            storage_host = "localhost"
            self.storage = self._server("127.0.0.1", self._storage_handler())
        self.url = "http://127.0.0.1:%d" % self.hub.server_address[1]
        self.storage_url = "http://%s:%d" % (storage_host, self.storage.server_address[1])

    def add(self, repo_id, files, **kwargs):
        repo = Repo(repo_id, files, **kwargs)
        self.repos[repo_id] = repo
        return repo

    def close(self):
        for server in (self.hub, self.storage):
            server.shutdown()
            server.server_close()

    def seen(self, host=None, method=None, path_part=""):
        with self.lock:
            return [r for r in self.requests
                    if (host is None or r["host"] == host) and (method is None or r["method"] == method)
                    and path_part in r["path"]]

    def _record(self, host, handler):
        with self.lock:
            self.requests.append({"host": host, "method": handler.command, "path": handler.path,
                                  "auth": handler.headers.get("Authorization"),
                                  "range": handler.headers.get("Range")})

    def _take_fault(self, path):
        with self.lock:
            queue = self.faults.get(path)
            return queue.pop(0) if queue else None

    @staticmethod
    def _server(host, handler):
        server = http.server.ThreadingHTTPServer((host, 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    # ---- the Hub --------------------------------------------------------------------------------

    def _hub_handler(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_HEAD(self):
                outer._record("hub", self)
                outer._hub(self, head=True)

            def do_GET(self):
                outer._record("hub", self)
                outer._hub(self, head=False)

        return Handler

    def _refuse(self, h, status, code=None, repo=None, head=False):
        body = json.dumps({"error": {401: "Invalid credentials", 403: "Access to this model is restricted",
                                     404: "Not found"}.get(status, "error")}).encode()
        h.send_response(status)
        if code and (repo is None or repo.error_codes):
            h.send_header("X-Error-Code", code)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if not head:
            h.wfile.write(body)

    def _allowed(self, h, repo, head):
        if not (repo.private or repo.gated):
            return True
        if self.token is not None and h.headers.get("Authorization") == "Bearer " + self.token:
            return True
        if repo.gated:
            self._refuse(h, 403, "GatedRepo", repo, head)
        else:
            self._refuse(h, 401, "RepoNotFound", repo, head)
        return False

    def _hub(self, h, head):
        url = urllib.parse.urlsplit(h.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if parts[:2] == ["api", "models"] and len(parts) >= 4:
            repo = self.repos.get(parts[2] + "/" + parts[3])
            if repo is None:
                return self._refuse(h, 404, "RepoNotFound", head=head)
            if not self._allowed(h, repo, head):
                return
            revision = "main"
            if len(parts) >= 6 and parts[4] == "revision":
                revision = "/".join(parts[5:])
            commit = repo.commit_for(revision)
            if commit is None:
                return self._refuse(h, 404, "RevisionNotFound", repo, head)
            details = repo.list_details and "blobs=true" in url.query
            siblings = []
            for path, data in sorted(repo.commits[commit].items()):
                entry = {"rfilename": path}
                if details:
                    entry["size"] = len(data)
                    entry["blobId"] = git_blob_sha1(data)
                    if is_lfs(path):
                        entry["lfs"] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
                siblings.append(entry)
            body = json.dumps({"id": repo.id, "sha": commit, "siblings": siblings}).encode()
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            if not head:
                h.wfile.write(body)
            return
        if len(parts) >= 5 and parts[2] == "resolve":
            repo = self.repos.get(parts[0] + "/" + parts[1])
            if repo is None:
                return self._refuse(h, 404, "RepoNotFound", head=head)
            if not self._allowed(h, repo, head):
                return
            commit = repo.commit_for(parts[3])
            if commit is None:
                return self._refuse(h, 404, "RevisionNotFound", repo, head)
            path = "/".join(parts[4:])
            data = repo.commits[commit].get(path)
            if data is None:
                return self._refuse(h, 404, "EntryNotFound", repo, head)
            if is_lfs(path):
                sha = hashlib.sha256(data).hexdigest()
                with self.lock:
                    self.blobs[sha] = data
                h.send_response(302)
                h.send_header("Location", "%s/blobs/%s?file=%s&sig=x" % (self.storage_url, sha, urllib.parse.quote(path)))
                h.send_header("X-Repo-Commit", commit)
                h.send_header("X-Linked-Etag", '"%s"' % sha)
                h.send_header("X-Linked-Size", str(len(data)))
                h.send_header("ETag", '"%s"' % git_blob_sha1(sha.encode()))
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            h.send_response(200)
            h.send_header("X-Repo-Commit", commit)
            h.send_header("ETag", '"%s"' % git_blob_sha1(data))
            h.send_header("Content-Length", str(len(data)))
            h.send_header("Accept-Ranges", "bytes")
            h.end_headers()
            if not head:
                h.wfile.write(data)
            return
        self._refuse(h, 404, head=head)

    # ---- the storage host -------------------------------------------------------------------------

    def _storage_handler(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_HEAD(self):
                outer._record("storage", self)
                outer._storage(self, head=True)

            def do_GET(self):
                outer._record("storage", self)
                outer._storage(self, head=False)

        return Handler

    def _storage(self, h, head):
        url = urllib.parse.urlsplit(h.path)
        sha = url.path.rsplit("/", 1)[-1]
        data = self.blobs.get(sha)
        if data is None:
            h.send_response(404)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        path = urllib.parse.parse_qs(url.query).get("file", [""])[0]
        fault = None if head else self._take_fault(path)
        if fault == "corrupt":
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        start = 0
        wanted = h.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[len("bytes="):-1])
        if start >= len(data) and start > 0:
            h.send_response(416)
            h.send_header("Content-Range", "bytes */%d" % len(data))
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        body = data[start:]
        h.send_response(206 if start else 200)
        if start:
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        h.send_header("Content-Length", str(len(body)))
        h.send_header("Accept-Ranges", "bytes")
        h.end_headers()
        if head:
            return
        if fault == "cut":
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            h.connection.shutdown(socket.SHUT_RDWR)
            h.close_connection = True
            return
        h.wfile.write(body)


def folder_files(folder):
    import os

    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, folder).replace(os.sep, "/")] = f.read()
    return files


if __name__ == "__main__":
    stand_in = StandIn()
    for argument in sys.argv[1:]:
        repo_id, _, folder = argument.partition("=")
        stand_in.add(repo_id, folder_files(folder))
    print("HF_ENDPOINT=%s (storage at %s)" % (stand_in.url, stand_in.storage_url), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        stand_in.close()
