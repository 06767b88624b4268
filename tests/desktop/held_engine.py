#!/usr/bin/python3
"""An engine stand-in for the window tests: `held_engine.py app --no-open --models-dir D --port P`.

Answers GET /api/state with one loaded model and never answers a chat request: it notes the
request in $HOME/chat-arrived and holds the connection open. Every request's method and path
go to $HOME/requests, one per line, so a test can see which requests the window made.

The server runs in a child of the engine process that outlives it by HOLD seconds (and
holds the connection that long), so a window that does not abort its own request when it
closes waits visibly longer than one that does.
"""

import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOME = os.environ["HOME"]
HOLD = 20.0
STATE = {"models": [{"name": "held-model-Q4_K_M.gguf", "projector": False}], "loaded": "held-model-Q4_K_M.gguf",
         "backend": "cpu", "last": {"decode_tps": 0}}


def note(name, text):
    with open(os.path.join(HOME, name), "a") as f:
        f.write(text)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        note("requests", f"GET {self.path}\n")
        self.answer(STATE)

    def do_POST(self):
        note("requests", f"POST {self.path}\n")
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/v1/chat/completions":
            note("chat-arrived", "")
            threading.Event().wait()  # held until the process ends
        self.answer({})


def outlive(parent):
    while os.getppid() == parent:
        time.sleep(0.1)
    time.sleep(HOLD)
    os._exit(0)


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1])
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    parent = os.getpid()
    if os.fork() != 0:
        # The engine process itself: ends at SIGTERM (the default action).
        server.socket.close()
        while True:
            signal.pause()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    threading.Thread(target=outlive, args=(parent,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
