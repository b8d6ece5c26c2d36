"""The small scripted HTTP origins of the end-to-end tests share this frame:
a threaded server on a free loopback port serving a test's own handler
class from a background thread until it is stopped."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    """A request handler that keeps the test output free of access lines."""

    def log_message(self, *args):
        pass


class PathCounts:
    """Requests counted per path, safe across the origin's handler threads."""

    def __init__(self):
        self._counts = {}
        self._lock = threading.Lock()

    def note(self, path):
        with self._lock:
            self._counts[path] = self._counts.get(path, 0) + 1

    def __call__(self, path):
        with self._lock:
            return self._counts.get(path, 0)


class HttpOrigin:
    """Serves `handler` on 127.0.0.1.

    `poll_interval` is how often serve_forever looks for a shutdown request;
    `daemon_threads` lets stop() return without waiting for the handlers of
    connections a client still holds open.  A subclass that must do more to
    stop overrides stop(); close() and the end of a `with` block call it."""

    def __init__(self, handler, poll_interval=0.5, daemon_threads=True):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = daemon_threads
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       args=(poll_interval,), daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        """Stops serving and frees the port; later fetches are refused.
        Safe to call twice."""
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def close(self):
        self.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
