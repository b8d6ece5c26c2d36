"""An origin that answers with scripted raw bytes and records every request
it receives, so a test can say both what the proxy made of a broken answer
and whether a refused request ever reached the origin."""

import socket
import threading


class RawOrigin:
    """Listens on host:port (a free port by default).  `answer(request)`
    returns the bytes to send for one request (its head, as bytes), or a
    list of byte strings sent apart, or a callable taking the connection
    for answers that never end.  After the answer the connection closes
    unless `keep` is true."""

    def __init__(self, answer, host="127.0.0.1", keep=False):
        self.answer = answer
        self.keep = keep
        self.requests = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._stopped = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def count(self):
        with self._lock:
            return len(self.requests)

    def _serve(self):
        while not self._stopped:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(30)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    got = conn.recv(65536)
                    if not got:
                        return
                    data += got
                head, _, data = data.partition(b"\r\n\r\n")
                with self._lock:
                    self.requests.append(head)
                answer = self.answer(head)
                if callable(answer):
                    answer(conn)
                    return
                for part in answer if isinstance(answer, list) else [answer]:
                    conn.sendall(part)
                if not self.keep:
                    return
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self._stopped = True
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
